#pragma once

// Shared pieces of the checklist tests: a fresh practice database built from db/*.sql on one
// engine (embedded Firebird or the MariaDB test server) and made the current client's
// connection, a clock the test sets, a log capture, and helpers that read rows back as text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "msgservice/common/current_user.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/schema_database.h"
#include "tests/support/test_clock.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::checklist {

using zel::TDateTime;

// One practice database of the whole schema, with a connection to it that the checklist's
// queries run on when it is current.
class TPractice {
 public:
  TPractice(Engine engine, const TempDir& dir, const std::string& name)
      : FDatabase(engine, dir.path(), name, Schema::Practice) {
    FRaw = FDatabase.Connect();
    FDatabase.ApplyTo(FConnection);
  }
  ~TPractice() {
    if (zel::localDBConnection() == &FConnection) zel::SetLocalDBConnection(nullptr);
    FConnection.Disconnect();
  }

  // Makes this practice the client being processed.
  void MakeCurrent() { zel::SetLocalDBConnection(&FConnection); }
  zel::TZel_Connection& Connection() { return FConnection; }
  bool IsFirebird() const { return FDatabase.IsFirebird(); }

  // Runs a statement (with `:NAME` parameters) on a connection of the test's own, committed at
  // once.
  void Exec(const std::string& sql, const Params& params = {}) {
    ExecStatement(*FRaw, sql, params);
  }
  // The rows of a query as text, columns joined by "|" (NULL as "<null>"; dates as mm/dd/yyyy,
  // with " hh:nn:ss" when they have a time of day).
  std::vector<std::string> Rows(const std::string& sql, const Params& params = {}) {
    return TextRows(*FRaw, sql, params);
  }
  int Count(const std::string& table) {
    return std::stoi(Rows("SELECT COUNT(*) FROM " + table)[0]);
  }
  // The database server's current date, as mm/dd/yyyy.
  std::string ServerDate(int plusDays = 0) {
    return Rows(IsFirebird() ? "SELECT CAST(CURRENT_DATE + " + std::to_string(plusDays) +
                                   " AS DATE) FROM RDB$DATABASE"
                             : "SELECT ADDDATE(CURRENT_DATE, " + std::to_string(plusDays) + ")")[0];
  }

 private:
  SchemaDatabase FDatabase;
  std::unique_ptr<zel::driver::IConnection> FRaw;
  zel::TZel_Connection FConnection;
};

inline Params P(std::initializer_list<std::pair<const std::string, zel::driver::Value>> l) {
  return Params(l);
}
inline zel::driver::Value Text(const std::string& s) { return zel::driver::Value::FromText(s); }
inline zel::driver::Value Int(int64_t n) { return zel::driver::Value::FromInt64(n); }
inline zel::driver::Value Date(TDateTime d) { return zel::driver::Value::FromDate(d); }

// A test run once per engine on a fresh practice database that is the current client, with a
// log capture and a clock fixed at `kNow`; CurrentUserID is 0 at the start.
class ChecklistTest : public testing::TestWithParam<Engine> {
 protected:
  // Monday 2 March 2026, 09:30:15.250 local time.
  static TDateTime Now() { return TDateTime::FromParts(2026, 3, 2, 9, 30, 15, 250); }

  void SetUp() override {
    if (const std::string why = Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    FPractice = std::make_unique<TPractice>(GetParam(), FDir, "practice");
    FPractice->MakeCurrent();
    vx::SetCurrentUserID(0);
    FCapture = std::make_unique<engine::TLogCaptureScope>();
  }
  void TearDown() override {
    FCapture.reset();
    FSecond.reset();
    FPractice.reset();
    vx::SetCurrentUserID(0);
  }

  TPractice& db() { return *FPractice; }
  // A second practice database on the same engine (not made current).
  TPractice& SecondPractice() {
    if (!FSecond) FSecond = std::make_unique<TPractice>(GetParam(), FDir, "second");
    return *FSecond;
  }
  engine::TCapturedLog& log() { return FCapture->Log(); }
  TTestClock& clock() { return FClock; }
  // The CHECKLIST_CHANGED events posted, as "user|message".
  std::vector<std::string> ChecklistEvents(TPractice& practice) {
    return practice.Rows(
        "SELECT EVENT_USER_ID, EVENT_MESSAGE FROM VXEVENT WHERE EVENT_TYPE='CHECKLIST_CHANGED' "
        "ORDER BY EVENT_ID");
  }
  std::vector<std::string> ChecklistEvents() { return ChecklistEvents(db()); }

 private:
  TempDir FDir;
  std::unique_ptr<TPractice> FPractice;
  std::unique_ptr<TPractice> FSecond;
  std::unique_ptr<engine::TLogCaptureScope> FCapture;
  TTestClock FClock{Now()};
};

}  // namespace vxtest::checklist
