#pragma once

// Shared pieces of the portal tests: a practice database built from db/practice.*.sql on one
// engine, made localDBConnection, with a log capture. The tests set time with vxtest::TTestClock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/service/service_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::portal {

using zel::capture::TCapturedLog;
using zel::capture::TLogCaptureScope;

class PortalDatabaseTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const std::string unavailable = Unavailable(GetParam());
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    practice_ = std::make_unique<service::PracticeDatabase>(GetParam(), dir_.path(), "portal");
    practice_->ApplyTo(conn_);
    zel::SetLocalDBConnection(&conn_);
    capture_ = std::make_unique<TLogCaptureScope>();
  }
  void TearDown() override {
    capture_.reset();
    zel::SetLocalDBConnection(nullptr);
    conn_.Disconnect();
    practice_.reset();
  }

  // Runs one statement on a connection of its own (committed at once).
  void Exec(const std::string& sql) { practice_->Exec(sql); }
  // A CORRESPONDENT row; an empty optional text is written as NULL.
  void InsertCorrespondent(const std::string& id, const std::optional<std::string>& authStatus,
                           const std::optional<std::string>& loginUrl = {},
                           const std::optional<std::string>& loginId = {},
                           const std::optional<std::string>& password = {},
                           const std::optional<std::string>& rtLoginId = {},
                           const std::optional<std::string>& rtPassword = {}) {
    auto text = [](const std::optional<std::string>& value) {
      return value ? zel::SQLQuote(*value) : std::string("NULL");
    };
    Exec(
        "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, AUTH_STATUS, LOGIN_URL, LOGIN_ID, PWORD, "
        "RT_LOGIN_ID, RT_PWORD) VALUES (" +
        text(id) + ", " + text(authStatus) + ", " + text(loginUrl) + ", " + text(loginId) + ", " +
        text(password) + ", " + text(rtLoginId) + ", " + text(rtPassword) + ")");
  }

  TCapturedLog& log() { return capture_->Log(); }

 private:
  TempDir dir_;
  std::unique_ptr<service::PracticeDatabase> practice_;
  zel::TZel_Connection conn_;
  std::unique_ptr<TLogCaptureScope> capture_;
};

}  // namespace vxtest::portal
