// The toolkit's service module in single-tenant mode on single-practice sites of both engines, run
// by the real host (TServiceApplication): the start over the desktop data module, the service's
// VXSERVICE row and parameters, the audit record, the stop, and the sites where it cannot start.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/service/service_fixture.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/desktop/data_module_db.h"
#include "zelkit/service/service_application.h"

namespace vxtest::service {
namespace {

using tenants::CountStartingWith;

// Runs `module` under the host on a thread of its own, as main runs the service application.
class HostedRun {
 public:
  HostedRun(zel::TServiceApplication& application, zel::TZelService& module)
      : application_(application), thread_([&] { exitCode_ = application.Run(module); }) {}
  ~HostedRun() { Join(); }
  // Waits for the run to end and returns its exit code.
  int Join() {
    if (thread_.joinable()) thread_.join();
    return exitCode_;
  }
  void Stop() { application_.RequestControl(zel::TServiceControl::kStop); }

 private:
  zel::TServiceApplication& application_;
  int exitCode_ = -1;
  std::thread thread_;
};

class SingleTenantServiceTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
  std::string Row(const std::string& columns) {
    const auto rows = site_->Medical().Rows(
        "SELECT " + columns + " FROM VXSERVICE WHERE SERVICE_NAME = '" + zel::ExeFileName() + "'");
    return rows.size() == 1 ? rows.front() : "<" + std::to_string(rows.size()) + " rows>";
  }

  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<SinglePracticeSite> site_;
};

TEST_P(SingleTenantServiceTest, StartsOnThePracticeKeepsItsParametersAndStops) {
  site_ = std::make_unique<SinglePracticeSite>(GetParam(), dir_.path(), false);
  zel::TServiceApplication application;
  zel::TZelService module(application.Loop());
  ASSERT_FALSE(module.IsMultiTenant());
  module.SetDelayStartOverride(0);
  HostedRun run(application, module);
  WaitUntil([&] { return module.ServiceStarted() || module.Terminated(); });
  ASSERT_TRUE(module.ServiceStarted());

  for (const char* line : {"initializing single tenant database connection",
                           "setting service status", "registering events", "Service started."}) {
    EXPECT_EQ(CountLines(capture_.Log(), "INFO", line), 1) << line;
  }
  EXPECT_EQ(Row("SERVICE_STATUS"), "RUNNING");
  EXPECT_NE(Row("SERVICE_IP"), "<null>");

  std::string a, b, missing;
  application.Loop().Invoke([&] {
    ASSERT_NE(module.DataModule(), nullptr);
    EXPECT_EQ(zel::localDBConnection(), &module.DataModule()->iboMedicalDBConnection);
    module.SetServiceParam("Alpha", "1");
    module.SetServiceParam("Beta", "two words");
    module.SetServiceParam("Alpha", "3");
    module.GetServiceParam("ALPHA", a);
    module.GetServiceParam("Beta", b);
    module.GetServiceParam("Gamma", missing);
    module.CreateAuditRecord(7, 42, "SERVICE", "VXSERVICE", "started");
  });
  EXPECT_EQ(a, "3");
  EXPECT_EQ(b, "two words");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(Row("SERVICE_PARAMS"), "Alpha=3;Beta=two words");
  application.Loop().Invoke([&] { module.SetServiceParam("Alpha", ""); });
  EXPECT_EQ(Row("SERVICE_PARAMS"), "Beta=two words");
  EXPECT_EQ(site_->Medical().Rows(
                "SELECT ADDR_ID, PATNO, ACTION_TYPE, ACTION_TABLE, ACTION_VALUE FROM AUDIT_ACTION"),
            std::vector<std::string>{"7|42|SERVICE|VXSERVICE|started"});

  run.Stop();
  EXPECT_EQ(run.Join(), 0);
  EXPECT_EQ(CountLines(capture_.Log(), "WARNING", "Logs are closing"), 1);
  EXPECT_EQ(zel::localDBConnection(), nullptr);
  ASSERT_NE(module.DataModule(), nullptr);
  EXPECT_FALSE(module.DataModule()->iboMedicalDBConnection.Connected());
  EXPECT_EQ(capture_.Log().Texts("ERROR"), std::vector<std::string>{});
}

// The practice's database refuses the service's row at start: the service starts, and its delayed
// start writes the row once the database takes it.
TEST_P(SingleTenantServiceTest, AStatusRowRefusedAtStartIsWrittenByTheDelayedStart) {
  site_ = std::make_unique<SinglePracticeSite>(GetParam(), dir_.path(), false);
  site_->Medical().Exec(
      "ALTER TABLE VXSERVICE ADD CONSTRAINT VX_REFUSED CHECK (SERVICE_NAME = 'none')");
  zel::TServiceApplication application;
  zel::TZelService module(application.Loop());
  module.SetDelayStartOverride(1);
  HostedRun run(application, module);
  // Bounded waits: a row that is never written fails the test instead of hanging it.
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  const auto refusals = [&] {
    return CountStartingWith(capture_.Log(), "ERROR", "SetServiceStatus:");
  };
  ASSERT_TRUE(waitFor([&] { return module.ServiceStarted() || module.Terminated(); }));
  ASSERT_TRUE(module.ServiceStarted()) << "a row refused does not keep the service from starting";
  EXPECT_TRUE(waitFor([&] { return refusals() >= 2; })) << "the delayed start tries the row again";
  EXPECT_EQ(Row("SERVICE_STATUS"), "<0 rows>");

  site_->Medical().Exec("ALTER TABLE VXSERVICE DROP CONSTRAINT VX_REFUSED");
  EXPECT_TRUE(waitFor([&] { return Row("SERVICE_STATUS") == "RUNNING"; }));
  bool armed = true;
  application.Loop().Invoke([&] { armed = module.DelayStartArmed(); });
  EXPECT_FALSE(armed) << "the row is written: nothing left to retry";
  EXPECT_EQ(CountLines(capture_.Log(), "INFO", "Service started."), 1);
  run.Stop();
  EXPECT_EQ(run.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SingleTenantServiceTest, AllEngines(), EngineParamName);

// The practice's server stopped and started again under the running service: the work that met
// the dropped connection ends silently and the service goes on; a server that stays down ends the
// service with a failure exit code.
class SingleTenantServerRestartTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = PrivatePracticeUnavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
};

TEST_P(SingleTenantServerRestartTest, ARestartIsSurvivedAndAServerThatStaysDownEndsTheService) {
  PrivatePracticeSite site(GetParam(), dir_.path());
  zel::TServiceApplication application;
  zel::TZelService module(application.Loop());
  module.SetDelayStartOverride(0);
  HostedRun run(application, module);
  WaitUntil([&] { return module.ServiceStarted() || module.Terminated(); });
  ASSERT_TRUE(module.ServiceStarted());
  application.Loop().Invoke([&] { module.SetServiceParam("Kept", "yes"); });

  site.StopServer();
  site.StartServer();
  std::string value = "untouched";
  bool aborted = false;
  application.Loop().Invoke([&] {
    try {
      module.GetServiceParam("Kept", value);
    } catch (const zel::EAbort&) {
      aborted = true;
    }
  });
  EXPECT_TRUE(aborted);
  application.Loop().Invoke([&] { module.GetServiceParam("Kept", value); });
  EXPECT_EQ(value, "yes");
  EXPECT_FALSE(module.Terminated());
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "Database connection has dropped."), 1);

  site.StopServer();
  // Work posted to the loop meets the dropped connection; nobody waits for its answer.
  application.Loop().Post([&] {
    std::string unused;
    module.GetServiceParam("Kept", unused);
  });
  EXPECT_EQ(run.Join(), 1);
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "Database connection has dropped."), 2);
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR",
                              "Cannot reconnect to database after dropped network connection."),
            1);
  // The silent end of the posted work is no unhandled exception.
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "TZelService.Unhandled Exception: "), 0);
  EXPECT_EQ(CountLines(capture_.Log(), "WARNING", "Logs are closing"), 1);
  site.StartServer();
}

INSTANTIATE_TEST_SUITE_P(Engines, SingleTenantServerRestartTest, AllEngines(), EngineParamName);

// A site where the service cannot start: the cause is logged and the service ends with a failure
// exit code, so that the service manager starts it again.
TEST(SingleTenantServiceBadSiteTest, AServiceThatCannotStartEndsWithAFailure) {
  if (std::string why = Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string config;  // "" names a configuration file that does not exist
    std::string cause;   // the start of the error line that names the cause
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {"medical database missing",
       "[IB]\nProvider=InterBase\nNetPathMed=" + dir.path().string() +
           "/\nDBNameMedical=missing.fdb\nUsrMed=SYSDBA\n",
       "Database connection error: Cannot connect to medical database (" + dir.path().string() +
           "/missing.fdb) Error: "},
      {"configuration file missing", "", "ZelServiceStart.MakeConnections: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::capture::TLogCaptureScope capture;
    if (c.config.empty()) {
      zel::SetConfigFilePath((dir.path() / "nowhere.ini").string());
    } else {
      tenants::MasterSite::WriteSiteConfig(dir.path(), c.config);
    }
    zel::SetConfigFileFromCommandLine(true);
    zel::TServiceApplication application;
    zel::TZelService module(application.Loop());
    module.SetDelayStartOverride(0);
    EXPECT_EQ(application.Run(module), 1);
    EXPECT_FALSE(module.ServiceStarted());
    EXPECT_EQ(CountStartingWith(capture.Log(), "ERROR", c.cause), 1);
    EXPECT_EQ(CountLines(capture.Log(), "INFO", "Service started."), 0);
    EXPECT_EQ(CountLines(capture.Log(), "WARNING", "Logs are closing"), 1);
    zel::SetConfigFilePath("");
    zel::SetConfigFileFromCommandLine(false);
  }
}

}  // namespace
}  // namespace vxtest::service
