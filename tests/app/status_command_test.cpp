// "VX_Msg_Service status" run as an operator runs it, against a master and practices on each
// engine whose message tables hold rows in every stage.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "msgservice/cycle/service_state.h"
#include "tests/app/service_binary.h"
#include "tests/service/service_fixture.h"
#include "zelkit/core/date_time.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vxtest::Engine;
using vxtest::ShellQuote;
using vxtest::service::PracticeDatabase;
using vxtest::service::Site;

constexpr const char* kProduct = "VX_MSG_SERVICE.EXE";

// A date-time literal both engines read, `hours` from now (negative: in the past).
std::string HoursFromNow(double hours) {
  return "'" +
         zel::FormatDateTime("yyyy-mm-dd hh:nn:ss",
                             zel::TDateTime::Now() + zel::TDateTime(hours / 24.0)) +
         "'";
}

struct TRun {
  int status = -1;
  std::string out;
  std::string err;
};

class StatusCommandTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    site_ = std::make_unique<Site>(GetParam(), dir_.path());
    // The service's own log keys: the status command must leave its log alone.
    site_->AppendConfig(
        "[VX_Msg_Service.exe]\nUseTextLogger=1\nDebugLevel=TRACE\nLogPathOverride=" +
        (dir_.path() / "logs").string() + "/\nTIMER_ITERATION=77\n");
  }

  // The practice with rows in every stage of every kind.
  void FillBusyPractice(const PracticeDatabase& practice) {
    const auto connection = practice.Connect();
    const struct {
      zel::driver::IConnection& connection;
      void Exec(const std::string& sql) const { vxtest::ExecSql(connection, sql); }
    } p{*connection};
    struct Message {
      const char* mode;
      int stage;
      double createdHoursAgo;
      std::optional<double> sentHoursAgo;
    };
    const Message messages[] = {
        {"HOME_PHONE", 0, 5, {}},  {"CELL_PHONE", 0, 1, {}}, {"WORK_PHONE", 1, 3, 2.5},
        {"PAT_HPHONE", 2, 30, 29}, {"PAT_CELL_P", 3, 10, 9}, {"HOME_PHONE", 5, 2, 1},
        {"PAT_BPHONE", 5, 50, 49}, {"HOME_EMAIL", 0, 2, {}}, {"WORK_EMAIL", 1, 2, 1},
        {"PAT_HOME_E", 2, 2, 1},   {"HOME_EMAIL", 5, 3, {}}, {"HOME_EMAIL", 5, 60, {}},
        {"CELL_TEXT", 0, 2, {}},   {"CELL_TEXT", 1, 2, 1},   {"CELL_TEXT", 2, 2, 1},
        {"CELL_TEXT", 3, 2, 1},    {"CELL_TEXT", 5, 26, 20}, {"FAX", 0, 1, {}},
        {"cell_text", 0, 1, {}},
    };
    for (const auto& m : messages) {
      p.Exec(std::string("INSERT INTO MSGCTR_ARCHIVE (STAGE, CONTACT_MODE, CONTACT_VALUE, "
                         "CREATED_DATE, SENT_DATE) VALUES (") +
             std::to_string(m.stage) + ", '" + m.mode + "', 'x', " +
             HoursFromNow(-m.createdHoursAgo) + ", " +
             (m.sentHoursAgo ? HoursFromNow(-*m.sentHoursAgo) : "NULL") + ")");
    }
    // Broadcasts: the oldest queued message of the practice is a broadcast queued 7 hours ago.
    const std::pair<int, double> broadcasts[] = {{0, 7}, {1, 2}, {2, 2}, {2, 3}, {5, 4}, {5, 40}};
    for (const auto& [stage, hoursAgo] : broadcasts) {
      p.Exec("INSERT INTO MSGCTR_BROADCAST (STAGE, CREATED_DATE) VALUES (" + std::to_string(stage) +
             ", " + HoursFromNow(-hoursAgo) + ")");
    }
    // Appointments: four in the coming week (one without a status), two outside it.
    const std::pair<const char*, double> appointments[] = {
        {"'Confirmed'", 24}, {"'Confirmed'", 72},  {"'Attempting delivery'", 100},
        {"NULL", 48},        {"'Confirmed'", -24}, {"'Confirmed'", 24 * 8}};
    for (const auto& [confirm, hours] : appointments) {
      p.Exec(std::string("INSERT INTO SCHEDULE (PATNO, APPT_DATE, CONFIRM_STATUS) VALUES (1, ") +
             HoursFromNow(hours) + ", " + confirm + ")");
    }
    // Two recorded purchases (stored under their negated numbers) and a usage row of the
    // practice's own programs, which is not a purchase.
    p.Exec(
        "INSERT INTO MSGCTR_USAGE (ID, USAGE_DATE, USAGE_AMOUNT, USAGE_PURPOSE) VALUES "
        "(-17, '2026-03-01 10:15:00', 500, 'PURCHASE')");
    p.Exec(
        "INSERT INTO MSGCTR_USAGE (ID, USAGE_DATE, USAGE_AMOUNT, USAGE_PURPOSE) VALUES "
        "(-18, '2026-04-02 09:00:00', 1000, 'PURCHASE')");
    p.Exec(
        "INSERT INTO MSGCTR_USAGE (ID, USAGE_DATE, USAGE_AMOUNT, USAGE_PURPOSE) VALUES "
        "(5, '2026-04-03 09:00:00', 3, 'SMS')");
    p.Exec(
        "INSERT INTO VXSERVICE (SERVICE_NAME, LAST_EVENT_NUM, SERVICE_STATUS, SERVICE_IP, "
        "LAST_UPDATE) VALUES ('VX_Msg_Service.exe', 42, 'RUNNING', '10.1.2.3', "
        "'2026-05-06 07:08:09')");
    // Another program's row is not the service's.
    p.Exec(
        "INSERT INTO VXSERVICE (SERVICE_NAME, LAST_EVENT_NUM, SERVICE_STATUS) VALUES "
        "('Other.exe', 7, 'STOPPED')");
  }

  TRun Status(const std::string& args, const std::string& environment = {}) {
    const std::string errFile = (dir_.path() / "status.err").string();
    const auto result = vxtest::RunCommand(
        "( " + environment + " " + ShellQuote(VX_MSG_SERVICE_BINARY) + " status --config " +
        ShellQuote(site_->ConfigPath()) + " " + args + " 2>" + ShellQuote(errFile) + " )");
    std::ifstream in(errFile);
    return {result.status, result.output, std::string(std::istreambuf_iterator<char>(in), {})};
  }

  static const json& Practice(const json& status, const std::string& name) {
    for (const auto& p : status["practices"]) {
      if (p["name"] == name) return p;
    }
    throw std::runtime_error("no practice " + name + " in " + status.dump());
  }

  vxtest::TempDir dir_;
  std::unique_ptr<Site> site_;
};

TEST_P(StatusCommandTest, JsonShowsEveryStageKindAndPartOfEachPractice) {
  PracticeDatabase busy(GetParam(), dir_.path(), "busy");
  PracticeDatabase empty(GetParam(), dir_.path(), "empty");
  PracticeDatabase broken(GetParam(), dir_.path(), "broken");
  FillBusyPractice(busy);
  broken.Exec("DROP TABLE MSGCTR_BROADCAST");
  site_->AddClient("Busy", 1001, busy, kProduct);
  site_->AddClient("Empty", 1002, empty, kProduct);
  site_->AddClient("Broken", 1003, broken, kProduct);
  site_->AddMissingClient("Gone", 1004, kProduct);

  const TRun run = Status("--json");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json status = json::parse(run.out);
  EXPECT_EQ(status["zone"], 1);
  EXPECT_EQ(status["tickCounter"], 77);
  EXPECT_TRUE(status["error"].is_null());
  ASSERT_EQ(status["practices"].size(), 4u) << run.out;

  const json& b = Practice(status, "Busy");
  EXPECT_EQ(b["vxId"], 1001);
  EXPECT_TRUE(b["error"].is_null());
  EXPECT_EQ(
      b["messages"]["voice"],
      json({{"queued", 2}, {"accepted", 1}, {"reported", 1}, {"confirmed", 1}, {"failed", 2}}));
  EXPECT_EQ(
      b["messages"]["email"],
      json({{"queued", 1}, {"accepted", 1}, {"reported", 1}, {"confirmed", 0}, {"failed", 2}}));
  EXPECT_EQ(
      b["messages"]["text"],
      json({{"queued", 1}, {"accepted", 1}, {"reported", 1}, {"confirmed", 1}, {"failed", 1}}));
  // Contact modes are exact words: "FAX" and "cell_text" are neither telephone nor text.
  EXPECT_EQ(b["messages"]["other"]["queued"], 2);
  EXPECT_EQ(b["messages"]["broadcast"],
            json({{"queued", 1}, {"accepted", 1}, {"reported", 2}, {"failed", 2}}));
  // Failures count by the time the message was sent, or queued when it never was.
  EXPECT_EQ(b["failedLast24Hours"],
            json({{"voice", 1}, {"email", 1}, {"text", 1}, {"other", 0}, {"broadcast", 1}}));
  const int64_t age = b["oldestQueued"]["ageSeconds"];
  EXPECT_GE(age, 7 * 3600 - 5);
  EXPECT_LE(age, 7 * 3600 + 600);
  EXPECT_EQ(b["appointmentsNextWeek"],
            json({{"", 1}, {"Attempting delivery", 1}, {"Confirmed", 2}}));
  EXPECT_EQ(b["credits"],
            json({{"purchases", 2}, {"credits", 1500}, {"lastPurchase", "2026-04-02T09:00:00"}}));
  EXPECT_EQ(b["service"], json({{"status", "RUNNING"},
                                {"ip", "10.1.2.3"},
                                {"lastUpdate", "2026-05-06T07:08:09"},
                                {"lastEventNum", 42}}));
  EXPECT_EQ(b["unreadParts"], json::array());

  const json& e = Practice(status, "Empty");
  EXPECT_TRUE(e["error"].is_null());
  EXPECT_EQ(e["messages"]["voice"]["queued"], 0);
  EXPECT_TRUE(e["oldestQueued"].is_null());
  EXPECT_TRUE(e["service"].is_null());
  EXPECT_EQ(e["credits"], json({{"purchases", 0}, {"credits", 0}, {"lastPurchase", nullptr}}));

  // A missing table is named; the other parts of that practice are still read.
  const json& k = Practice(status, "Broken");
  EXPECT_TRUE(k["error"].is_null());
  ASSERT_EQ(k["unreadParts"].size(), 1u) << k.dump();
  EXPECT_EQ(k["unreadParts"][0].get<std::string>().rfind("MSGCTR_BROADCAST: ", 0), 0u);
  EXPECT_EQ(k["messages"]["voice"]["queued"], 0);

  // A database that cannot be opened is a row with its error.
  const json& g = Practice(status, "Gone");
  EXPECT_FALSE(g["error"].get<std::string>().empty());
  EXPECT_FALSE(g.contains("messages"));

  // Nothing went to the service's log.
  EXPECT_FALSE(fs::exists(dir_.path() / "logs")) << "the status command wrote the service's log";
}

TEST_P(StatusCommandTest, TheTableShowsTheSameAndAReadNeverWaitsForTheService) {
  PracticeDatabase busy(GetParam(), dir_.path(), "busy");
  FillBusyPractice(busy);
  site_->AddClient("Busy", 1001, busy, kProduct);
  site_->AddMissingClient("Gone", 1004, kProduct);

  // The service is in the middle of a write: a queued voice message is being marked accepted and
  // the transaction is still open. The status reads the last committed state without waiting.
  auto writer = busy.Connect();
  auto tx = writer->Begin(zel::driver::Isolation::ReadCommitted, false);
  auto update = writer->Prepare(
      "UPDATE MSGCTR_ARCHIVE SET STAGE = 1 WHERE CONTACT_MODE IN ('HOME_PHONE', 'CELL_PHONE') "
      "AND STAGE = 0");
  update->Execute(tx.get(), {});
  ASSERT_EQ(update->AffectedRows(), 2);

  const auto started = std::chrono::steady_clock::now();
  const TRun run = Status("");
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  tx->Rollback();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LT(seconds, 20) << "the status waited for the open transaction";

  EXPECT_NE(run.out.find("Zone 1, tick counter 77, 2 practice(s)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Practice Busy (VX_ID 1001)"), std::string::npos);
  EXPECT_NE(run.out.find("Service: RUNNING at 10.1.2.3, last update 05/06/2026 07:08:09, "
                         "last event 42"),
            std::string::npos)
      << run.out;
  // kind, queued, accepted, reported, confirmed, failed, other stages, failed in 24 h
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\n  voice +2 +1 +1 +1 +2 +0 +1\\n")))
      << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\n  broadcast +1 +1 +2 +- +2 +0 +1\\n")))
      << run.out;
  EXPECT_NE(run.out.find("Oldest queued message: 7 h "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Appointments in the coming week: (none) 1, Attempting delivery 1, "
                         "Confirmed 2"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Credits recorded: 1500 in 2 purchase(s), last 04/02/2026 09:00:00"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Practice Gone (VX_ID 1004)"), std::string::npos);
  EXPECT_NE(run.out.find("  cannot be read: "), std::string::npos);
}

TEST_P(StatusCommandTest, TheMasterPasswordMayComeFromASystemdCredential) {
  PracticeDatabase practice(GetParam(), dir_.path(), "practice");
  site_->AddClient("Busy", 1001, practice, kProduct);
  // The password leaves the configuration file for a credential file holding the same form.
  std::ifstream in(site_->ConfigPath());
  std::string config, line, stored;
  while (std::getline(in, line)) {
    if (line.rfind("PwdMaster=", 0) == 0) {
      stored = line.substr(10);
      line = "PwdMaster=";
    }
    config += line + "\n";
  }
  in.close();
  ASSERT_FALSE(stored.empty());
  std::ofstream(site_->ConfigPath(), std::ios::trunc) << config;
  fs::create_directories(dir_.path() / "credentials");
  std::ofstream(dir_.path() / "credentials" / "PwdMaster") << stored << "\n";

  const TRun withCredential = Status(
      "--json", "CREDENTIALS_DIRECTORY=" + ShellQuote((dir_.path() / "credentials").string()));
  ASSERT_EQ(withCredential.status, 0) << withCredential.out << withCredential.err;
  const json status = json::parse(withCredential.out);
  ASSERT_EQ(status["practices"].size(), 1u);
  EXPECT_EQ(status["practices"][0]["name"], "Busy");
  EXPECT_TRUE(status["practices"][0]["error"].is_null());

  // Without it the configuration has no master password: a single-practice installation, whose
  // practice (the configuration's medical database) is not the registered one.
  const TRun without = Status("--json", "CREDENTIALS_DIRECTORY=");
  EXPECT_EQ(without.out.find("\"Busy\""), std::string::npos) << without.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, StatusCommandTest, vxtest::AllEngines(), vxtest::EngineParamName);

// ---- whether the service lives ------------------------------------------------------------------

// The service's state tells status whether the service runs: a running service, one stopped, one
// whose process is gone without a stop, and one whose state was written on another host.
class StatusLiveness : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    site_ = std::make_unique<vxtest::app::ServiceBinarySite>(GetParam());
  }
  json Status() {
    fs::remove(site_->Dir().path() / "stdout");
    EXPECT_EQ(site_->Wait(site_->Spawn({"status", "--json"})), 0) << site_->StandardError();
    return json::parse(site_->StandardOutput())["service"];
  }

  std::unique_ptr<vxtest::app::ServiceBinarySite> site_;
};

TEST_P(StatusLiveness, TheServiceStateSaysWhetherTheServiceLives) {
  vxtest::app::ServiceBinarySite& site = *site_;
  PracticeDatabase practice(GetParam(), site.Dir().path(), "practice");
  site.Site().AddClient("Busy", 1001, practice, kProduct);
  EXPECT_EQ(Status()["state"], "unknown");

  const pid_t pid = site.Spawn({"--delay-start", "0", "--tick-interval", "50"});
  site.WaitForMessage("Exit: ProcessForClients", 2);
  json running = Status();
  EXPECT_EQ(running["state"], "running") << running;
  EXPECT_EQ(running["processId"], pid);
  EXPECT_EQ(running["stateFolder"], site.Site().ConfigPath() + ".state");
  EXPECT_FALSE(running["lastTickEnded"].is_null());
  EXPECT_LT(running["lastTickAgeSeconds"].get<int>(), 60);
  fs::remove(site.Dir().path() / "stdout");
  EXPECT_EQ(site.Wait(site.Spawn({"status"})), 0);
  EXPECT_NE(
      site.StandardOutput().find("Service: running as process " + std::to_string(pid) +
                                 " on host " + running["host"].get<std::string>() + " since "),
      std::string::npos)
      << site.StandardOutput();

  ::kill(pid, SIGTERM);
  EXPECT_EQ(site.Wait(pid), 0);
  const json stopped = Status();
  EXPECT_EQ(stopped["state"], "stopped") << stopped;
  EXPECT_FALSE(stopped["stopped"].is_null());

  // A process that ended without its stop (killed), and a state written on another host.
  const std::string folder = site.Site().ConfigPath() + ".state";
  TServiceState state = *ReadServiceState(folder);
  state.stopped.reset();
  WriteServiceState(folder, state);
  EXPECT_EQ(Status()["state"], "ended");
  state.host = "another-host.example";
  WriteServiceState(folder, state);
  EXPECT_EQ(Status()["state"], "elsewhere");
}

INSTANTIATE_TEST_SUITE_P(Engines, StatusLiveness, vxtest::AllEngines(), vxtest::EngineParamName);

// ---- what cannot be read ---------------------------------------------------------------------

TEST(StatusCommandFailures, NothingReadableIsAFailureWithAClearMessage) {
  vxtest::TempDir dir;
  const auto run = [](const std::string& args) {
    return vxtest::RunCommand("( " + ShellQuote(VX_MSG_SERVICE_BINARY) + " " + args + " )");
  };
  // A master that cannot be reached.
  const std::string config = dir.File("vxsetup.ini");
  std::ofstream(config) << "[IB]\nZone=1\nMasterProvider=InterBase\nNetPathMaster="
                        << dir.path().string() << "/nowhere/\nMasterDBName=master.fdb\n"
                        << "UsrMaster=SYSDBA\nPwdMaster=" << zel::AESEncryptHex("embedded") << "\n";
  auto unreachable = run("status --config " + ShellQuote(config));
  EXPECT_EQ(unreachable.status, 1) << unreachable.output;
  EXPECT_NE(unreachable.output.find("the practices could not be listed: "), std::string::npos)
      << unreachable.output;
  auto unreachableJson = run("status --json --config " + ShellQuote(config) + " 2>/dev/null");
  EXPECT_EQ(unreachableJson.status, 1);
  EXPECT_FALSE(json::parse(unreachableJson.output)["error"].get<std::string>().empty());

  // A configuration file that does not exist, and --json outside the status command.
  auto missing = run("status --config " + ShellQuote(dir.File("none.ini")));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("configuration file not found"), std::string::npos);
  EXPECT_EQ(run("--json --ticks 1").status, 2);
}

}  // namespace
}  // namespace vx
