#pragma once

// Shared pieces of the messaging engine's tests: a log writer that keeps every line, the practice
// tables the engine reads (built from db/*.sql on a fresh Firebird or MariaDB database) and one
// simulator for the whole test binary. The tests set time with vxtest::TTestClock.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/support/log_capture.h"
#include "tests/support/schema_database.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vxtest::engine {

using zel::capture::TCapturedLog;
using zel::capture::TLogCaptureScope;

// The simulator shared by the tests of this binary, started on first use and stopped at exit.
inline TSimProcess& Sim() {
  static TSimProcess sim;
  return sim;
}

// Transport settings that trust the simulator's private CA, with a short default time-out.
inline vx::TVendorTransportSettings SimTransport(long defaultTimeoutMs = 5000) {
  vx::TVendorTransportSettings settings;
  settings.CABundle = Sim().CAFile();
  settings.DefaultTimeoutMs = defaultTimeoutMs;
  return settings;
}

using vxtest::FormNames;
using vxtest::FormValue;
// The requests the simulator recorded since it was last cleared, leaving out those it met with
// an injected fault: a request held for a time-out is recorded only when the simulator notices
// that the client left, which may be after the test has moved on.
inline std::vector<nlohmann::json> RecordedRequests() {
  const nlohmann::json all = Sim().Requests();
  const nlohmann::json& list = all.is_array() ? all : all.at("requests");
  std::vector<nlohmann::json> requests;
  for (const auto& request : list) {
    if (request.value("fault", std::string()).empty()) requests.push_back(request);
  }
  return requests;
}

// The practice tables the engine reads and writes, built from db/practice.*.sql.
inline const std::vector<std::string> kEngineTables = {
    "CORRESPONDENT",  "MSGCTR_ARCHIVE", "MSGCTR_BROADCAST", "MSGCTR_USAGE", "USER_REGISTERED",
    "USERPREFERENCE", "GUID_ACTION",    "TASK_GUID",        "SCHEDULE"};

// A fresh database with the practice tables the engine reads (kEngineTables, as db/practice.*.sql
// defines them), connected as localDBConnection, and a log capture.
class EngineDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    BuildSchema(db().connection(), engine(), Schema::Practice, {.tables = kEngineTables});
    db().ApplyTo(conn_);
    zel::SetLocalDBConnection(&conn_);
    capture_ = std::make_unique<TLogCaptureScope>();
  }
  void TearDown() override {
    capture_.reset();
    zel::SetLocalDBConnection(nullptr);
    conn_.Disconnect();
    DatabaseTest::TearDown();
  }

  // The vendor account row (DEFAULT_MSG=1) and the "BLI" row with FTP_APP, as one row.
  void InsertVendorAccount(const std::string& url, const std::string& user = "vxdemo",
                           const std::string& password = "vxdemo-pass",
                           const std::string& ftpApp = "") {
    Exec(
        "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, LOGIN_URL, "
        "FTP_APP) VALUES ('BLI', 1, ?, ?, ?, ?)",
        {user, password, url, ftpApp});
  }
  // Marks the client as hosted (USER_REGISTERED.A_1 with an "@") with USERPREFERENCE.TIME_OFFSET.
  void MakeHosted(const std::string& timeOffset) {
    Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER, A_1) VALUES (1, 100200, ?)",
         {"practice@cloud.example"});
    Exec("INSERT INTO USERPREFERENCE (ID, TIME_OFFSET) VALUES (1, ?)", {timeOffset});
  }
  // Runs a statement with text parameters ("?" placeholders) on the fixture's connection.
  void Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<zel::driver::Value> values;
    for (const auto& p : params) values.push_back(zel::driver::Value::FromText(p));
    db().Exec(sql, values);
  }

  zel::TZel_Connection& conn() { return conn_; }
  TCapturedLog& log() { return capture_->Log(); }

 private:
  zel::TZel_Connection conn_;
  std::unique_ptr<TLogCaptureScope> capture_;
};

// The practice tables with the simulator as the vendor: its faults and recorded requests cleared
// and the vendor account row pointing at it.
class SimVendorTest : public EngineDatabaseTest {
 protected:
  void SetUp() override {
    EngineDatabaseTest::SetUp();
    if (IsSkipped()) return;
    Sim().ClearFaults();
    Sim().ClearRequests();
    InsertVendorAccount(Sim().VendorUrl());
  }
};

}  // namespace vxtest::engine
