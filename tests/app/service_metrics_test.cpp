// The program's metrics for Prometheus: MetricsListen checked at start, and the real Prometheus
// server scraping the running service while it sends the demo's kinds of messages through the
// simulator. What Prometheus then holds matches the practices' databases, the simulator's record
// and the log, and neither the exposition nor Prometheus holds a phone number, an address, a
// message or a password of the site.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/message_kinds.h"
#include "tests/app/message_road.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/version.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vxtest::Engine;
using vxtest::app::ReadFile;
using vxtest::app::ServiceBinarySite;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;

// Waits up to `seconds` for `done`, checking every 100 ms; returns whether it came.
bool Eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A socket listening on a free port of 127.0.0.1, closed with the object.
class TListeningSocket {
 public:
  TListeningSocket() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(FFd, 1) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback port to listen on";
    }
    FPort = ntohs(address.sin_port);
  }
  ~TListeningSocket() { ::close(FFd); }
  TListeningSocket(const TListeningSocket&) = delete;
  TListeningSocket& operator=(const TListeningSocket&) = delete;
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

// A free port for a server the test starts: bound, released, then handed over.
int FreePort() { return TListeningSocket().Port(); }

// The port of "Metrics served at http://127.0.0.1:<port>/metrics" in the service's log; 0 before.
int LoggedMetricsPort(const ServiceBinarySite& site) {
  const std::string head = "Metrics served at http://127.0.0.1:";
  for (const std::string& message : site.Messages()) {
    if (message.rfind(head, 0) == 0) return std::atoi(message.c_str() + head.size());
  }
  return 0;
}

// GET `path` of 127.0.0.1:`port`: the body of a 200 answer, else empty.
std::string HttpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  const httplib::Result result = client.Get(path);
  return result && result->status == 200 ? result->body : std::string();
}

// The Prometheus server (Debian's `prometheus`) as a child process: on a free loopback port, its
// storage in `folder`, scraping `target` every second as the job "vx-msg-service" with the
// service's alert rules loaded. Stopped (SIGTERM by PID) with the object.
class TPrometheusServer {
 public:
  TPrometheusServer(const fs::path& folder, const std::string& target) : FPort(FreePort()) {
    fs::create_directories(folder / "data");
    const std::string config = (folder / "prometheus.yml").string();
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          << "rule_files:\n  - "
                          << (fs::path(std::getenv("VX_SOURCE_DIR")) / "packaging" / "prometheus" /
                              "vx-msg-service.rules.yml")
                                 .string()
                          << "\nscrape_configs:\n  - job_name: vx-msg-service\n"
                          << "    static_configs:\n      - targets: ['" << target << "']\n";
    std::vector<std::string> args = {VX_PROMETHEUS_BINARY, "--config.file=" + config,
                                     "--storage.tsdb.path=" + (folder / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(FPort),
                                     "--log.level=warn"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string output = (folder / "prometheus.log").string();
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      // Never outlives a test binary that crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(126);
      const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    FLog = output;
    FReady = Eventually([this] { return !HttpGet(FPort, "/-/ready").empty(); });
  }
  ~TPrometheusServer() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int status = 0;
      ::waitpid(FPid, &status, 0);
    }
  }
  TPrometheusServer(const TPrometheusServer&) = delete;
  TPrometheusServer& operator=(const TPrometheusServer&) = delete;

  bool Ready() const { return FReady; }
  std::string Log() const { return ReadFile(FLog); }

  // The result vector of an instant query (empty when the query fails).
  json Query(const std::string& promql) const {
    httplib::Client client("127.0.0.1", FPort);
    client.set_read_timeout(10);
    const httplib::Result result =
        client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!result || result->status != 200) return json::array();
    const json answer = json::parse(result->body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return json::array();
    return answer["data"]["result"];
  }
  // The series of `promql`'s answer by the values of `labels` ("voice|2001"), each with its value.
  std::map<std::string, double> Values(const std::string& promql,
                                       const std::vector<std::string>& labels) const {
    std::map<std::string, double> values;
    for (const json& sample : Query(promql)) {
      std::string key;
      for (const std::string& label : labels) {
        if (!key.empty()) key += "|";
        key += sample["metric"].value(label, "");
      }
      values[key] = std::stod(sample["value"][1].get<std::string>());
    }
    return values;
  }
  // The single value of `promql`; NaN when it has none.
  double Value(const std::string& promql) const {
    const auto values = Values(promql, {});
    return values.size() == 1 ? values.begin()->second : std::nan("");
  }

 private:
  int FPort = 0;
  pid_t FPid = -1;
  std::string FLog;
  bool FReady = false;
};

// Stops the service (SIGTERM) when the test ends, however it ends.
class TRunningService {
 public:
  TRunningService(ServiceBinarySite& site, const std::vector<std::string>& args)
      : FPid(site.Spawn(args)) {}
  ~TRunningService() { Stop(); }
  TRunningService(const TRunningService&) = delete;
  TRunningService& operator=(const TRunningService&) = delete;
  pid_t Pid() const { return FPid; }
  // SIGTERM and its exit code.
  int Stop() {
    if (FPid <= 0) return FExit;
    ::kill(FPid, SIGTERM);
    FExit = ServiceBinarySite::Wait(FPid);
    FPid = -1;
    return FExit;
  }

 private:
  pid_t FPid;
  int FExit = -1;
};

class ServiceMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
  }
};

// Where the metrics must not or cannot be served, the start ends with an ERROR naming the key,
// the value and the file; where they can, the service says where.
TEST_F(ServiceMetricsTest, AnAddressThatMustNotOrCannotBeServedEndsTheStart) {
  ServiceBinarySite site(Engine::Firebird);
  const std::string config = site.Site().ConfigPath();
  const std::string original = ReadFile(config);
  const TListeningSocket taken;
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.Port());
  const std::string where = " (section [VX_Msg_Service.exe] of " + config + ")";
  struct Case {
    std::string keys;  // added to the service's section
    int exitCode;
    std::string level;
    std::string message;  // the start of the line
  };
  const Case cases[] = {
      {"MetricsListen=10.1.2.3:9464", 1, "ERROR",
       "The metrics cannot be served: MetricsListen=10.1.2.3:9464 is not a loopback address; set "
       "MetricsAllowRemote=1 to serve the metrics to other hosts" +
           where},
      {"MetricsListen=metrics.example:9464", 1, "ERROR",
       "The metrics cannot be served: MetricsListen=metrics.example:9464 is not host:port"},
      {"MetricsListen=" + takenAddress, 1, "ERROR",
       "The metrics cannot be served: MetricsListen=" + takenAddress + " cannot be listened on: "},
      {"MetricsListen=127.0.0.1:0", 0, "INFO", "Metrics served at http://127.0.0.1:"},
      {"MetricsListen=0.0.0.0:0\nMetricsAllowRemote=1", 0, "WARNING",
       "MetricsAllowRemote is set: the metrics are served to other hosts on 0.0.0.0:"},
      {"", 0, "INFO", "Service started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::string text = original;
    const std::string section = "[VX_Msg_Service.exe]\n";
    text.insert(text.find(section) + section.size(), c.keys + "\n");
    std::ofstream(config, std::ios::trunc) << text;
    fs::remove_all(site.Dir().path() / "logs");

    EXPECT_EQ(ServiceBinarySite::Wait(site.Spawn({"--ticks", "1"})), c.exitCode)
        << site.StandardError();
    EXPECT_EQ(site.CountLines(c.level, c.message), 1);
    EXPECT_EQ(site.CountMessage("Service started."), c.exitCode == 0 ? 1 : 0);
    EXPECT_EQ(site.CountLines("INFO", "Metrics served at"), c.keys.empty() ? 0 : 1 - c.exitCode);
  }
}

// The demo's kinds of messages in two practices (one on each engine when MariaDB is there), sent
// by the running service through the simulator while Prometheus scrapes it: a call confirmed by
// its reminder, a call left on voice mail, an e-mail, a text, a broadcast, a number that cannot be
// called and one the vendor refuses (queued 30 hours ago, so it waits in the queue). Once the
// service is paused, what Prometheus holds is what the databases, the simulator and the log say.
TEST_F(ServiceMetricsTest, PrometheusScrapesTheDemosOrdersTicksAndQueuesAndNoPersonalData) {
  TMessageRoad road(Engine::Firebird);
  std::vector<TPractice*> practices = {&road.AddPractice(Engine::Firebird)};
  if (vxtest::Unavailable(Engine::MariaDB).empty()) {
    practices.push_back(&road.AddPractice(Engine::MariaDB));
  }
  const std::vector<std::string> personal = {
      "5555550101",      "5555550003", "pat@example.com",  "5555550102",
      "ann@example.com", "5551230006", "Your appointment", "Closed Friday"};
  for (TPractice* p : practices) {
    TMessageRoad::Queue(*p, 1, "HOME_PHONE", "5555550101", "Visit", "{R-CALL}");
    TMessageRoad::LinkAppointment(*p, 11, "{R-CALL}");
    TMessageRoad::Queue(*p, 2, "CELL_PHONE", "5555550003", "Visit", "{R-VOICE}");
    TMessageRoad::Queue(*p, 3, "HOME_EMAIL", "pat@example.com", "Your appointment");
    TMessageRoad::Queue(*p, 4, "CELL_TEXT", "5555550102");
    TMessageRoad::Queue(*p, 5, "HOME_PHONE", "12345");
    TMessageRoad::Queue(*p, 6, "HOME_PHONE", "5551230006");
    p->db->Exec(p->engine == Engine::Firebird
                    ? "UPDATE MSGCTR_ARCHIVE SET CREATED_DATE = DATEADD(-30 HOUR TO "
                      "CURRENT_TIMESTAMP) WHERE ID = 6"
                    : "UPDATE MSGCTR_ARCHIVE SET CREATED_DATE = NOW(3) - INTERVAL 30 HOUR "
                      "WHERE ID = 6");
    TMessageRoad::QueueBroadcast(*p, 7, "ann@example.com", "Closed Friday");
  }
  ServiceBinarySite& site = road.Binary();
  site.Site().AppendConfig("MetricsListen=127.0.0.1:0\n");
  const auto started = std::chrono::steady_clock::now();

  TRunningService service(site, {"--delay-start", "0", "--tick-interval", "1000"});
  ASSERT_TRUE(Eventually([&] { return LoggedMetricsPort(site) > 0; })) << site.StandardError();
  const int metricsPort = LoggedMetricsPort(site);
  vxtest::TempDir prometheusDir;
  const TPrometheusServer prometheus(prometheusDir.path(),
                                     "127.0.0.1:" + std::to_string(metricsPort));
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();

  // Every practice's orders accepted, as Prometheus sees them.
  const double acceptedOrders = 5.0 * static_cast<double>(practices.size());
  ASSERT_TRUE(Eventually([&] {
    return prometheus.Value("sum(vx_orders_accepted_total)") == acceptedOrders;
  })) << prometheus.Value("sum(vx_orders_accepted_total)");

  // Paused, the service changes nothing more; the next scrape holds its final figures.
  ::kill(service.Pid(), SIGUSR1);
  ASSERT_TRUE(Eventually([&] { return site.CountMessage("Exit: PauseProcessing") == 1; }));
  const double pausedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(Eventually([&] {
    return prometheus.Value("timestamp(vx_tick_duration_seconds_count)") > pausedAt + 1;
  }));
  const double hoursRunning =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 3600;

  // The orders: every post the simulator received, by kind; the accepted ones are the records
  // at stage 1 of each practice's tables; a refused one is a post the simulator answered without
  // an identifier; none failed.
  std::map<std::string, double> postsByKind, refusedByKind, acceptedByPractice;
  for (const json& request : road.Requests()) {
    const std::string endpoint = request.value("endpoint", std::string());
    if (endpoint.size() < 4 || endpoint.substr(endpoint.size() - 4) != ":New") continue;
    const auto kind = MessageKindOfOrderType(endpoint.substr(endpoint.size() - 6, 2));
    ASSERT_TRUE(kind.has_value()) << endpoint;
    ++postsByKind[MessageKindName(*kind)];
    const std::string answer = request.value("answer", std::string());
    if (TDataExchangerBLI::GetTagValue(answer, "<transactionID>").empty() &&
        TDataExchangerBLI::GetTagValue(answer, "<OrderID>").empty()) {
      ++refusedByKind[MessageKindName(*kind)];
    }
  }
  std::map<std::string, double> waitingByPractice;
  for (size_t i = 0; i < practices.size(); ++i) {
    const TPractice& p = *practices[i];
    const std::string vxId = std::to_string(2000 + p.number);
    for (const std::string& row : p.db->Rows("SELECT CONTACT_MODE, STAGE FROM MSGCTR_ARCHIVE")) {
      const std::string mode = row.substr(0, row.find('|'));
      const std::string stage = row.substr(row.find('|') + 1);
      const std::string kind = MessageKindName(KindOfContactMode(mode));
      if (stage == "1") ++acceptedByPractice[kind + "|" + vxId];
      if (stage == "0") ++waitingByPractice[kind + "|" + vxId];
    }
    for (const std::string& stage : p.db->Rows("SELECT STAGE FROM MSGCTR_BROADCAST")) {
      if (stage == "1") ++acceptedByPractice["broadcast|" + vxId];
    }
  }
  EXPECT_EQ(prometheus.Values("sum by (kind) (vx_orders_posted_total)", {"kind"}), postsByKind);
  EXPECT_EQ(prometheus.Values("sum by (kind) (vx_orders_refused_total)", {"kind"}), refusedByKind);
  EXPECT_EQ(prometheus.Values("vx_orders_accepted_total", {"kind", "vx_id"}), acceptedByPractice);
  EXPECT_TRUE(prometheus.Query("vx_orders_failed_total").empty());
  EXPECT_GE(refusedByKind["voice"], static_cast<double>(practices.size()))
      << "the refused call was posted in each practice";

  // The queues: the refused call waits in each practice, due for 30 hours.
  EXPECT_EQ(prometheus.Values("vx_queue_messages > 0", {"kind", "vx_id"}), waitingByPractice);
  for (const auto& [key, age] :
       prometheus.Values("vx_queue_oldest_age_seconds > 0", {"kind", "vx_id"})) {
    EXPECT_GE(age, 30 * 3600 - 60) << key;
    EXPECT_LE(age, (30 + hoursRunning) * 3600 + 60) << key;
  }

  // The ticks: as many as the log shows, each in the histogram.
  const double ticks = site.CountMessage("Exit: ProcessForClients");
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(prometheus.Value("vx_tick_duration_seconds_count"), ticks);
  EXPECT_EQ(prometheus.Value(R"(vx_tick_duration_seconds_bucket{le="+Inf"})"), ticks);
  EXPECT_GT(prometheus.Value("vx_tick_duration_seconds_sum"), 0);
  EXPECT_EQ(prometheus.Value(R"(vx_step_duration_seconds_count{step="pending_events"})"),
            ticks * static_cast<double>(practices.size()));
  EXPECT_EQ(prometheus.Value("sum(vx_practice_database_up)"),
            static_cast<double>(practices.size()));
  EXPECT_EQ(
      prometheus.Value(std::string(R"(vx_build_info{version=")") + zel::kProductVersion + R"("})"),
      1);
  EXPECT_EQ(prometheus.Value(R"(up{job="vx-msg-service"})"), 1);

  // No personal data and no secret, in the exposition or in what Prometheus stored.
  std::vector<std::string> secrets = personal;
  secrets.push_back("vxdemo");  // the vendor account's user and password ("vxdemo-pass")
  secrets.push_back(zel::TIniFile(site.Site().ConfigPath()).ReadString("IB", "PwdMaster", ""));
  if (const auto server = vxtest::MariaDbServer(); server && practices.size() > 1) {
    secrets.push_back(server->password);
  }
  const std::string exposition = HttpGet(metricsPort, "/metrics");
  ASSERT_NE(exposition.find("vx_orders_posted_total"), std::string::npos);
  const std::string stored = prometheus.Query(R"({__name__=~"vx_.+"})").dump();
  ASSERT_NE(stored.find("vx_orders_posted_total"), std::string::npos);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    EXPECT_EQ(exposition.find(secret), std::string::npos) << secret << " in the exposition";
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " stored by Prometheus";
  }

  EXPECT_EQ(service.Stop(), 0) << site.StandardError();
}

}  // namespace
}  // namespace vx
