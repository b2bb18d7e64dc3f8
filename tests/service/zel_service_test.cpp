// The service host TZelService on a real event loop against real practice databases (embedded
// Firebird and the MariaDB test server) and a real master.
#include <gtest/gtest.h>

#include "msgservice/cycle/msg_service.h"
#include "tests/service/service_fixture.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"

namespace zel {
namespace {

using vxtest::Engine;
using vxtest::service::CountLines;
using vxtest::service::PracticeDatabase;
using vxtest::service::Site;
using vxtest::tenants::CountStartingWith;

// A practice database on one engine made localDBConnection, and a multi-tenant module on a loop.
class ServiceRowTest : public testing::TestWithParam<Engine> {
 protected:
  // Skips when the engine cannot be had here. The practice's settings go into connection_, which
  // is made localDBConnection before the module exists, and the loop is started before the module
  // is built on it, so every later OnLoop call finds the module's database work pointed at this
  // practice.
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    practice_ = std::make_unique<PracticeDatabase>(GetParam(), dir_.path(), "practice");
    practice_->ApplyTo(connection_);
    SetLocalDBConnection(&connection_);
    loop_.Start();
    service_ = std::make_unique<TZelService>(loop_);
    service_->SetIsMultiTenant(true);
  }
  // Clears localDBConnection first, then destroys the module while its loop still runs, and stops
  // the loop last.
  void TearDown() override {
    SetLocalDBConnection(nullptr);
    service_.reset();
    loop_.Stop();
  }
  // Runs `fn` on the loop, where the module's database work runs.
  void OnLoop(const std::function<void()>& fn) { loop_.Invoke(fn); }
  // Rows of VXSERVICE for this executable's name, "|"-joined; an empty vector means the service
  // has no row yet.
  std::vector<std::string> Row(const std::string& columns) {
    return practice_->Rows("SELECT " + columns + " FROM VXSERVICE WHERE SERVICE_NAME = '" +
                           ExeFileName() + "'");
  }

  vxtest::TempDir dir_;
  capture::TLogCaptureScope capture_;
  std::unique_ptr<PracticeDatabase> practice_;
  TZel_Connection connection_;
  TEventLoop loop_;
  std::unique_ptr<TZelService> service_;
};

// Two events are inserted so that the new row's LAST_EVENT_NUM can be checked against
// MAX(EVENT_ID) rather than a default.
TEST_P(ServiceRowTest, StatusRowIsCreatedThenEditedInPlace) {
  practice_->Exec(
      "INSERT INTO VXEVENT (EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE) VALUES (1, 'X', 'a')");
  practice_->Exec(
      "INSERT INTO VXEVENT (EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE) VALUES (1, 'X', 'b')");
  const std::string highest = practice_->Rows("SELECT MAX(EVENT_ID) FROM VXEVENT").at(0);

  // Before any row exists, getLastEventNum answers -1 and logs the FATAL line checked below
  // instead of raising.
  OnLoop([&] { EXPECT_EQ(service_->getLastEventNum(), -1); });
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "FATAL",
      "TZelServicegetLastEventNum: Unable to get last event number! "
      "getLastEventNum: VXSERVICE table doesn't have a record for application named " +
          ExeFileName()));

  // The first write creates the row and seeds LAST_EVENT_NUM with the highest event id, e.g. two
  // events give the second one's id.
  OnLoop([&] { service_->SetServiceStatus("RUNNING", "a=1", "10.1.2.3", 4000); });
  EXPECT_EQ(Row("LAST_EVENT_NUM, SERVICE_STATUS, SERVICE_PARAMS, SERVICE_IP, SERVICE_PORT"),
            std::vector<std::string>({highest + "|RUNNING|a=1|10.1.2.3|4000"}));
  EXPECT_EQ(CountLines(capture_.Log(), "INFO", "Created new vxservice record: " + ExeFileName()),
            1);
  EXPECT_NE(Row("LAST_UPDATE").at(0), "<null>");
  OnLoop([&] { EXPECT_EQ(service_->getLastEventNum(), std::stoi(highest)); });

  // Empty texts and port 0 keep the stored values; a given one replaces it.
  practice_->Exec("UPDATE VXSERVICE SET LAST_UPDATE = NULL, LAST_EVENT_NUM = 77");
  // A call with nothing given still rewrites the row: LAST_UPDATE, nulled just above, is filled
  // again, while LAST_EVENT_NUM stays 77 because an edit does not recompute it from VXEVENT.
  OnLoop([&] { service_->SetServiceStatus("", "", "", 0); });
  OnLoop([&] { service_->SetServiceStatus("PAUSED", "", "", 0); });
  EXPECT_EQ(Row("LAST_EVENT_NUM, SERVICE_STATUS, SERVICE_PARAMS, SERVICE_IP, SERVICE_PORT"),
            std::vector<std::string>({"77|PAUSED|a=1|10.1.2.3|4000"}));
  EXPECT_NE(Row("LAST_UPDATE").at(0), "<null>");
  // Repeated writes edit the one row; only the first logged "Created new vxservice record".
  EXPECT_EQ(practice_->Rows("SELECT COUNT(*) FROM VXSERVICE").at(0), "1");
  EXPECT_EQ(CountStartingWith(capture_.Log(), "INFO", "Created new vxservice record: "), 1);
  // A write that succeeded leaves no delayed start armed.
  OnLoop([&] { EXPECT_FALSE(service_->DelayStartArmed()); });
}

// With VXEVENT empty the new row's LAST_EVENT_NUM is 0, unlike the -1 getLastEventNum gives when
// no row exists.
TEST_P(ServiceRowTest, ANewRowOnAnEmptyEventTableStartsAtZero) {
  OnLoop([&] { service_->SetServiceStatus("RUNNING", "", "", 0); });
  EXPECT_EQ(Row("LAST_EVENT_NUM, SERVICE_STATUS").at(0), "0|RUNNING");
}

// Dropping VXSERVICE makes the write fail. The 600-second delay keeps the re-armed timer from
// firing while the test runs, so the checks see only what SetServiceStatus did itself.
TEST_P(ServiceRowTest, AFailingStatusRowRearmsTheDelayedStartAndNeverStartsFromWithin) {
  practice_->Exec("DROP TABLE VXSERVICE");
  service_->SetDelayStartOverride(600);
  OnLoop([&] { service_->SetServiceStatus("RUNNING", "", "", 0); });
  EXPECT_TRUE(capture_.Log().HasStartingWith("ERROR", "SetServiceStatus:"));
  // The failure also logs which database and user localDBConnection pointed at, exactly once.
  EXPECT_EQ(CountLines(capture_.Log(), "ERROR",
                       "LocalDBConnection: DatabaseName: " + connection_.Database() +
                           ", UserName: " + connection_.Username()),
            1);
  bool armed = false;
  OnLoop([&] { armed = service_->DelayStartArmed(); });
  EXPECT_TRUE(armed);
  // The failed write only arms the timer: neither the start operation's trace nor its version line
  // appears.
  EXPECT_FALSE(capture_.Log().HasStartingWith("TRACE", "TZelService.ZelServiceStart"));
  EXPECT_FALSE(capture_.Log().HasStartingWith("INFO", "Version 11.3 is loaded"));
}

// Without a row, SetServiceParam creates none and raises nothing.
TEST_P(ServiceRowTest, ServiceParametersAreEditedAsPairs) {
  // No row: nothing happens, nothing is raised.
  OnLoop([&] { service_->SetServiceParam("A", "1"); });
  EXPECT_TRUE(Row("SERVICE_PARAMS").empty());

  // Seeds the parameter text with an empty piece between ";;" to show that edits keep it; status
  // starts as STOPPED.
  OnLoop([&] { service_->SetServiceStatus("STOPPED", "A=1;B=2;;C=3", "", 0); });
  struct Case {
    std::string name, value, expected;
  };
  const Case cases[] = {
      {"B", "20", "A=1;B=20;;C=3"},  // replaced in place, the empty piece kept
      {"D", "4", "A=1;B=20;;C=3;D=4"},
      {"A", "", "B=20;;C=3;D=4"},  // an empty value removes the pair
      {"Z", "", "B=20;;C=3;D=4"},
  };
  // Each edit also sets SERVICE_STATUS to RUNNING. Worked: "A=1;B=2;;C=3" with B=20 gives
  // "A=1;B=20;;C=3", adding D=4 appends ";D=4", A="" drops "A=1;", and removing the absent Z
  // changes nothing.
  for (const Case& c : cases) {
    OnLoop([&] { service_->SetServiceParam(c.name, c.value); });
    EXPECT_EQ(Row("SERVICE_PARAMS, SERVICE_STATUS"),
              std::vector<std::string>({c.expected + "|RUNNING"}))
        << c.name;
  }

  // Single tenant, the parameters are read from the row; multi-tenant from the ini file.
  service_->SetIsMultiTenant(false);
  // `value` is reused on purpose: after "3" is read for C, the read of removed A must overwrite it
  // with "".
  std::string value;
  OnLoop([&] { service_->GetServiceParam("C", value); });
  EXPECT_EQ(value, "3");
  OnLoop([&] { service_->GetServiceParam("A", value); });
  EXPECT_EQ(value, "");
}

// Records are appended in call order, each with ACTION_TIME filled.
TEST_P(ServiceRowTest, AuditRecordsAreAppended) {
  OnLoop([&] {
    service_->CreateAuditRecord(7, 8, "Process", "VXEVENT", "Event #:12");
    service_->CreateAuditRecord(9, 10, "Process", "VXEVENT", "Event #:13");
  });
  EXPECT_EQ(practice_->Rows("SELECT ADDR_ID, PATNO, ACTION_TYPE, ACTION_TABLE, ACTION_VALUE FROM "
                            "AUDIT_ACTION ORDER BY ID"),
            std::vector<std::string>(
                {"7|8|Process|VXEVENT|Event #:12", "9|10|Process|VXEVENT|Event #:13"}));
  EXPECT_EQ(practice_->Rows("SELECT COUNT(*) FROM AUDIT_ACTION WHERE ACTION_TIME IS NULL").at(0),
            "0");
  // With the table gone the error reaches the caller instead of being logged and swallowed.
  practice_->Exec("DROP TABLE AUDIT_ACTION");
  OnLoop([&] {
    EXPECT_ANY_THROW(service_->CreateAuditRecord(1, 1, "Process", "VXEVENT", "Event #:14"));
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceRowTest, vxtest::AllEngines(), vxtest::EngineParamName);

// ---- Start over the tenant list ----------------------------------------------------------------

class ServiceStartTest : public testing::TestWithParam<Engine> {
 protected:
  // Only the loop is started here; each test builds its own site and module.
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    loop_.Start();
  }
  // Runs the host's stop sequence on a service thread before destroying the module, then stops the
  // loop.
  void TearDown() override {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    loop_.Stop();
  }

  vxtest::TempDir dir_;
  capture::TLogCaptureScope capture_;
  TEventLoop loop_;
  std::unique_ptr<TZelService> service_;
};

// Beta is registered with a database file that does not exist, between two reachable clients, to
// show that one failure does not end the start.
TEST_P(ServiceStartTest, EveryReachableClientIsInitialisedAndAMissingOneIsSkipped) {
  Site site(GetParam(), dir_.path());
  PracticeDatabase alpha(GetParam(), dir_.path(), "alpha");
  PracticeDatabase gamma(GetParam(), dir_.path(), "gamma");
  site.AddClient("Alpha", 1001, alpha);
  site.AddMissingClient("Beta", 1002);
  site.AddClient("Gamma", 1003, gamma);

  service_ = std::make_unique<TZelService>(loop_);
  service_->SetIsMultiTenant(true);
  vxtest::service::StartNow(*service_);
  EXPECT_TRUE(service_->ServiceStarted());
  for (const PracticeDatabase* db : {&alpha, &gamma}) {
    EXPECT_EQ(db->Rows("SELECT SERVICE_STATUS, SERVICE_IP FROM VXSERVICE WHERE SERVICE_NAME = '" +
                       ExeFileName() + "'"),
              std::vector<std::string>({"RUNNING|" + LocalIPAddress()}));
  }
  const auto& log = capture_.Log();
  // One connection error and one LocalDBConnection line, both for Beta; the line names the missing
  // file and SYSDBA.
  EXPECT_EQ(CountStartingWith(log, "ERROR", "ZelServiceStart.InitilizingConnection: "), 1);
  EXPECT_EQ(CountStartingWith(log, "ERROR", "LocalDBConnection: DatabaseName: "), 1);
  EXPECT_TRUE(log.HasStartingWith(
      "ERROR", "LocalDBConnection: DatabaseName: " + (dir_.path() / "missing-Beta.fdb").string() +
                   ", UserName: SYSDBA, role:"));
  EXPECT_EQ(CountLines(log, "INFO", "Service started."), 1);
  // One "setting service status" per reachable client: Alpha and Gamma give 2.
  EXPECT_EQ(CountLines(log, "INFO", "setting service status"), 2);
  // The clients' connections are back in the pool.
  bool anyConnected = true;
  // Read on the loop, where the module keeps its connection list; after the start no client's
  // medical connection is left open.
  loop_.Invoke([&] {
    anyConnected = false;
    for (const auto& bundle : service_->connectionList->dbConnections) {
      anyConnected = anyConnected || bundle->MedicalConnection().Connected();
    }
  });
  EXPECT_FALSE(anyConnected);
}

// The Site writes a working configuration, then SetConfigFilePath points the module at one naming
// a master folder that does not exist.
TEST_P(ServiceStartTest, AMasterThatCannotBeReachedEndsTheService) {
  Site site(GetParam(), dir_.path());
  // The configuration names a master that does not exist.
  const std::string config = dir_.path() / "unreachable.ini";
  std::ofstream(config) << "[IB]\nZone=1\nMasterProvider=InterBase\nNetPathMaster=" +
                               dir_.path().string() +
                               "/nowhere/\nMasterDBName=master.fdb\n"
                               "UsrMaster=SYSDBA\nPwdMaster=" +
                               AESEncryptHex("embedded") + "\n";
  SetConfigFilePath(config);
  service_ = std::make_unique<TZelService>(loop_);
  service_->SetIsMultiTenant(true);
  vxtest::service::StartNow(*service_);
  EXPECT_FALSE(service_->ServiceStarted());
  // The master failure makes the module end itself, and "Service started." is never logged.
  EXPECT_TRUE(service_->SelfTerminated());
  EXPECT_TRUE(capture_.Log().HasStartingWith("ERROR", "ZelServiceStart.CreateConnectionList: "));
  EXPECT_EQ(CountLines(capture_.Log(), "INFO", "Service started."), 0);
}

// A module whose start operation fails, as a derived module's start may.
class FailingStartService : public TZelService {
 public:
  using TZelService::TZelService;
  // Always throws, so every start attempt fails the same way.
  void ZelServiceStart() override { throw Exception("ZelServiceStart: the practice is not ready"); }
};

// The 600-second delay only arms the timer; calling tmrDelayStartTimer on the loop runs what the
// timer would run once the delay has passed.
TEST_P(ServiceStartTest, TheDelayedStartRetriesAStartThatFailed) {
  Site site(GetParam(), dir_.path());
  service_ = std::make_unique<FailingStartService>(loop_);
  service_->SetDelayStartOverride(600);
  vxtest::service::OnServiceThread([&] {
    bool started = true;
    service_->ServiceStart(started);
  });
  EXPECT_EQ(CountLines(capture_.Log(), "INFO", "Starting in 600 seconds."), 1);
  loop_.Invoke([&] { service_->tmrDelayStartTimer(); });  // as when the delay has passed
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "ERROR", "Error Detected at Startup: ZelServiceStart: the practice is not ready"));
  bool armed = false;
  loop_.Invoke([&] { armed = service_->DelayStartArmed(); });
  // A failed start re-arms the timer; the stop below disarms it.
  EXPECT_TRUE(armed) << "a start that did not complete is tried again after the delay";
  vxtest::service::StopService(*service_);
  loop_.Invoke([&] { armed = service_->DelayStartArmed(); });
  EXPECT_FALSE(armed);
}

// Beta's database accepts connections but a CHECK constraint refuses the service's row, so only
// Beta's status write fails.
TEST_P(ServiceStartTest, AClientWhoseStatusRowCouldNotBeWrittenIsTriedAgainByTheDelayedStart) {
  Site site(GetParam(), dir_.path());
  PracticeDatabase alpha(GetParam(), dir_.path(), "alpha");
  PracticeDatabase beta(GetParam(), dir_.path(), "beta");
  site.AddClient("Alpha", 1001, alpha);
  site.AddClient("Beta", 1002, beta);
  // Beta's database takes connections but refuses the service's row.
  beta.Exec("ALTER TABLE VXSERVICE ADD CONSTRAINT VX_REFUSED CHECK (SERVICE_NAME = 'none')");
  const auto row = [](const PracticeDatabase& db) {
    return db.Rows("SELECT SERVICE_STATUS FROM VXSERVICE WHERE SERVICE_NAME = '" + ExeFileName() +
                   "'");
  };
  // Runs the timer's handler once on the loop and answers whether it armed itself again.
  const auto delayPasses = [&] {
    loop_.Invoke([&] { service_->tmrDelayStartTimer(); });  // as the delay timer runs it
    bool armed = false;
    loop_.Invoke([&] { armed = service_->DelayStartArmed(); });
    return armed;
  };

  service_ = std::make_unique<TZelService>(loop_);
  service_->SetIsMultiTenant(true);
  service_->SetDelayStartOverride(600);
  vxtest::service::OnServiceThread([&] {
    bool started = true;
    service_->ServiceStart(started);
  });
  // First pass runs the start: Alpha and Beta are initialised, Alpha's row is written, Beta's
  // refused, one SetServiceStatus error.
  EXPECT_TRUE(delayPasses()) << "Beta's row is still to be written";
  EXPECT_TRUE(service_->ServiceStarted());
  EXPECT_EQ(row(alpha), std::vector<std::string>({"RUNNING"}));
  EXPECT_TRUE(row(beta).empty());
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "SetServiceStatus:"), 1);

  // Second pass retries Beta alone; errors go from 1 to 2.
  EXPECT_TRUE(delayPasses()) << "still refused: tried again after the next delay";
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "SetServiceStatus:"), 2);

  beta.Exec("ALTER TABLE VXSERVICE DROP CONSTRAINT VX_REFUSED");
  // Third pass writes Beta's row and leaves nothing armed. Initialisations: 2 at the start plus 2
  // Beta retries give the 4 counted below.
  EXPECT_FALSE(delayPasses()) << "every row is written: nothing left to retry";
  EXPECT_EQ(row(beta), std::vector<std::string>({"RUNNING"}));
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "SetServiceStatus:"), 2);
  // Only Beta was initialised again (twice); the start operation itself ran once.
  EXPECT_EQ(CountStartingWith(capture_.Log(), "INFO", "initializing database connection to: "), 4);
  EXPECT_EQ(CountLines(capture_.Log(), "INFO", "Service started."), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceStartTest, vxtest::AllEngines(), vxtest::EngineParamName);

// ---- Delays ------------------------------------------------------------------------------------

TEST(ServiceDelays, DelayStartSecondsFromTheIniAndSleepTimes) {
  // The file at first holds DelayStartSeconds only under [other], which the module does not read,
  // so it falls back to its default of 40.
  vxtest::TempDir dir;
  capture::TLogCaptureScope capture;
  TEventLoop loop;
  const std::string ini = dir.File("vxsetup.ini");
  std::ofstream(ini) << "[other]\nDelayStartSeconds=5\n";
  SetConfigFilePath(ini);
  {
    TZelService service(loop);
    EXPECT_EQ(service.DelayStartSecs(), 40);
  }
  // A section named after the executable without its extension is the one read: 7.
  std::ofstream(ini, std::ios::app)
      << "[" << StripExtension(ExeFileName()) << "]\nDelayStartSeconds=7\n";
  {
    TZelService service(loop);
    EXPECT_EQ(service.DelayStartSecs(), 7);
    // The message service built over the same file reports 60.
    vx::TVXMsgService msgService(loop, nullptr);
    EXPECT_EQ(msgService.DelayStartSecs(), 60);
    // Pairs of attempt and expected sleep: attempts 1 to 6 sleep 10 seconds, 7 to 30 sleep 60, 31
    // to 50 sleep 300, and from 51 on 1800.
    const std::pair<int, int> sleeps[] = {{1, 10},   {6, 10},   {7, 60},    {30, 60},
                                          {31, 300}, {50, 300}, {51, 1800}, {400, 1800}};
    for (const auto& [attempt, seconds] : sleeps) {
      EXPECT_EQ(service.ExceptionSleepTime(attempt), seconds) << attempt;
    }
  }
  // Each ExceptionSleepTime call logs one warning: eight calls, eight lines.
  EXPECT_EQ(CountStartingWith(capture.Log(), "WARNING",
                              "TZelService.ExceptionSleepTime: Setting the sleep time because of "
                              "an exception, count is "),
            8);
  // Clears the path so later tests do not read this temporary file.
  SetConfigFilePath("");
}

}  // namespace
}  // namespace zel
