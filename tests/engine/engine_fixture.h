#pragma once

// Shared pieces of the messaging engine's tests: a log writer that keeps every line, a clock the
// test sets, the practice tables the engine reads (created on a fresh Firebird or MariaDB
// database) and one simulator for the whole test binary.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vxtest::engine {

using zel::capture::TCapturedLog;
using zel::capture::TLogCaptureScope;

// A clock the test sets. Each call of Now() returns the set time and then moves it on by Step
// (0 by default), so a test can give every post a known duration.
class TTestClock final : public zel::IClock {
 public:
  explicit TTestClock(zel::TDateTime now = {}, zel::TZoneState zone = {})
      : now_(now), zone_(zone) {}
  zel::TDateTime Now() const override {
    const zel::TDateTime now = now_;
    now_ = now_ + step_;
    return now;
  }
  zel::TZoneState ZoneState() const override { return zone_; }

  void Set(zel::TDateTime now) { now_ = now; }
  void SetZone(zel::TZoneState zone) { zone_ = zone; }
  void SetStep(zel::TDateTime step) { step_ = step; }

 private:
  mutable zel::TDateTime now_;
  zel::TZoneState zone_;
  zel::TDateTime step_;
};

inline zel::TZoneState Standard(int offset) { return {zel::TZoneState::TKind::Standard, offset}; }
inline zel::TZoneState Daylight(int offset) { return {zel::TZoneState::TKind::Daylight, offset}; }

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

// The practice tables the engine reads, as db/practice.firebird.sql and db/practice.mariadb.sql
// define them.
inline const std::vector<const char*> kFirebirdTables = {
    "CREATE TABLE CORRESPONDENT (CORRESPONDENT_ID VARCHAR(10) NOT NULL, DEFAULT_MSG SMALLINT "
    "DEFAULT 0, LOGIN_ID VARCHAR(100), PWORD VARCHAR(255), LOGIN_URL VARCHAR(1000), FTP_APP "
    "VARCHAR(100), AUTH_STATUS VARCHAR(20), RT_LOGIN_ID VARCHAR(100), RT_PWORD VARCHAR(255), "
    "CONSTRAINT PK_CORRESPONDENT PRIMARY KEY (CORRESPONDENT_ID))",
    "CREATE TABLE MSGCTR_ARCHIVE (ID INTEGER NOT NULL, STAGE SMALLINT DEFAULT 0 NOT NULL, "
    "MESSAGE_PURPOSE VARCHAR(40), CREATED_DATE TIMESTAMP, START_DATE TIMESTAMP, CONTACT_MODE "
    "VARCHAR(20), CONTACT_VALUE VARCHAR(128), MESSAGE_DATA BLOB SUB_TYPE TEXT, MESSAGE_DATA_VM "
    "BLOB SUB_TYPE TEXT, REPLY_TO VARCHAR(128), EMAIL_SUBJECT VARCHAR(255), MESSAGE_ID "
    "VARCHAR(64), SENT_DATE TIMESTAMP, ERROR_MESSAGE VARCHAR(255), JOB_ID INTEGER, TASK_GUID_ID "
    "VARCHAR(38), CONSTRAINT PK_MSGCTR_ARCHIVE PRIMARY KEY (ID))",
    "CREATE TABLE MSGCTR_BROADCAST (ID INTEGER NOT NULL, STAGE SMALLINT DEFAULT 0 NOT NULL, "
    "CREATED_DATE TIMESTAMP, START_DATE TIMESTAMP, RECIPIENT_LIST BLOB SUB_TYPE TEXT, "
    "RECIPIENT_COUNT INTEGER, MESSAGE_DATA BLOB SUB_TYPE TEXT, EMAIL_SUBJECT VARCHAR(255), "
    "SENDER_NAME VARCHAR(128), SENDER_EMAIL VARCHAR(128), REPLY_TO VARCHAR(128), MESSAGE_ID "
    "VARCHAR(64), SENT_DATE TIMESTAMP, ERROR_MESSAGE VARCHAR(255), CONSTRAINT PK_MSGCTR_BROADCAST "
    "PRIMARY KEY (ID))",
    "CREATE TABLE USER_REGISTERED (ID INTEGER NOT NULL, REG_NUMBER INTEGER, A_1 VARCHAR(100), "
    "VERSION_ID VARCHAR(20), CONSTRAINT PK_USER_REGISTERED PRIMARY KEY (ID))",
    "CREATE TABLE USERPREFERENCE (ID INTEGER NOT NULL, TIME_OFFSET VARCHAR(10), "
    "PATIENT_AUTOTASKS_SWEEP_DAYS INTEGER, CONSTRAINT PK_USERPREFERENCE PRIMARY KEY (ID))",
    "CREATE TABLE GUID_ACTION (ID INTEGER NOT NULL, TASK_GUID_ID VARCHAR(38), TASK_TABLE "
    "VARCHAR(40), TASK_TABLE_ID INTEGER, TASK_TYPE VARCHAR(40), CONSTRAINT PK_GUID_ACTION PRIMARY "
    "KEY (ID))",
    "CREATE TABLE TASK_GUID (ID VARCHAR(38) NOT NULL, TASK_TABLE VARCHAR(40), TASK_TYPE "
    "VARCHAR(40), TASK_TABLE_ID INTEGER, IS_APPLIED SMALLINT DEFAULT 0, CONSTRAINT PK_TASK_GUID "
    "PRIMARY KEY (ID))",
    "CREATE TABLE SCHEDULE (UNIQKEY INTEGER NOT NULL, PATNO INTEGER, APPT_DATE TIMESTAMP, DATE1 "
    "DATE, ADDR_ID INTEGER, LOC_ID INTEGER, ENC_TEMPLATE VARCHAR(100), CODE1 VARCHAR(20), "
    "CONFIRM_STATUS VARCHAR(40), CONFIRM_DATE TIMESTAMP, CONFIRM_ADDR_ID INTEGER, CONSTRAINT "
    "PK_SCHEDULE PRIMARY KEY (UNIQKEY))",
};
inline const std::vector<const char*> kMariaDbTables = {
    "CREATE TABLE CORRESPONDENT (CORRESPONDENT_ID VARCHAR(10) NOT NULL, DEFAULT_MSG SMALLINT "
    "DEFAULT 0, LOGIN_ID VARCHAR(100), PWORD VARCHAR(255), LOGIN_URL VARCHAR(1000), FTP_APP "
    "VARCHAR(100), AUTH_STATUS VARCHAR(20), RT_LOGIN_ID VARCHAR(100), RT_PWORD VARCHAR(255), "
    "PRIMARY KEY (CORRESPONDENT_ID)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE MSGCTR_ARCHIVE (ID INT NOT NULL AUTO_INCREMENT, STAGE SMALLINT DEFAULT 0 NOT "
    "NULL, MESSAGE_PURPOSE VARCHAR(40), CREATED_DATE DATETIME(3), START_DATE DATETIME(3), "
    "CONTACT_MODE VARCHAR(20), CONTACT_VALUE VARCHAR(128), MESSAGE_DATA LONGTEXT, "
    "MESSAGE_DATA_VM LONGTEXT, REPLY_TO VARCHAR(128), EMAIL_SUBJECT VARCHAR(255), MESSAGE_ID "
    "VARCHAR(64), SENT_DATE DATETIME(3), ERROR_MESSAGE VARCHAR(255), JOB_ID INT, TASK_GUID_ID "
    "VARCHAR(38), PRIMARY KEY (ID)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE MSGCTR_BROADCAST (ID INT NOT NULL AUTO_INCREMENT, STAGE SMALLINT DEFAULT 0 NOT "
    "NULL, CREATED_DATE DATETIME(3), START_DATE DATETIME(3), RECIPIENT_LIST LONGTEXT, "
    "RECIPIENT_COUNT INT, MESSAGE_DATA LONGTEXT, EMAIL_SUBJECT VARCHAR(255), SENDER_NAME "
    "VARCHAR(128), SENDER_EMAIL VARCHAR(128), REPLY_TO VARCHAR(128), MESSAGE_ID VARCHAR(64), "
    "SENT_DATE DATETIME(3), ERROR_MESSAGE VARCHAR(255), PRIMARY KEY (ID)) ENGINE=InnoDB DEFAULT "
    "CHARSET=utf8mb4",
    "CREATE TABLE USER_REGISTERED (ID INT NOT NULL AUTO_INCREMENT, REG_NUMBER INT, A_1 "
    "VARCHAR(100), VERSION_ID VARCHAR(20), PRIMARY KEY (ID)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE USERPREFERENCE (ID INT NOT NULL AUTO_INCREMENT, TIME_OFFSET VARCHAR(10), "
    "PATIENT_AUTOTASKS_SWEEP_DAYS INT, PRIMARY KEY (ID)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE GUID_ACTION (ID INT NOT NULL AUTO_INCREMENT, TASK_GUID_ID VARCHAR(38), "
    "TASK_TABLE VARCHAR(40), TASK_TABLE_ID INT, TASK_TYPE VARCHAR(40), PRIMARY KEY (ID)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE TASK_GUID (ID VARCHAR(38) NOT NULL, TASK_TABLE VARCHAR(40), TASK_TYPE "
    "VARCHAR(40), TASK_TABLE_ID INT, IS_APPLIED SMALLINT DEFAULT 0, PRIMARY KEY (ID)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE SCHEDULE (UNIQKEY INT NOT NULL AUTO_INCREMENT, PATNO INT, APPT_DATE "
    "DATETIME(3), DATE1 DATE, ADDR_ID INT, LOC_ID INT, ENC_TEMPLATE VARCHAR(100), CODE1 "
    "VARCHAR(20), CONFIRM_STATUS VARCHAR(40), CONFIRM_DATE DATETIME(3), CONFIRM_ADDR_ID INT, "
    "PRIMARY KEY (UNIQKEY)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
};

// A fresh database with the practice tables the engine reads (CORRESPONDENT, MSGCTR_ARCHIVE,
// MSGCTR_BROADCAST, USER_REGISTERED, USERPREFERENCE, GUID_ACTION, TASK_GUID, SCHEDULE, as in
// db/practice.*.sql), connected as
// localDBConnection, and a log capture.
class EngineDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    const bool firebird = engine() == Engine::Firebird;
    for (const char* ddl : firebird ? kFirebirdTables : kMariaDbTables) db().Exec(ddl);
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
