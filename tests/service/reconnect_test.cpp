// The reconnect loop against a database server that goes away and comes back: a private MariaDB
// server (so the shared test server is not disturbed) holding the client's medical database, the
// master on embedded Firebird, the message service ticking on a real event loop, and the
// reconnect waits shortened through their seam.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "tests/service/service_fixture.h"

extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::service::CountLines;
using vxtest::tenants::CountStartingWith;
using vxtest::tenants::ShellQuote;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A MariaDB server of this test alone: its own data folder, socket and port.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(const fs::path& folder)
      : folder_(folder), port_(FreePort()), socket_((folder / "mysqld.sock").string()) {
    // Its own temporary folder too: servers sharing /tmp have collided on temp-table names.
    fs::create_directories(folder_ / "tmp");
    const auto installed = vxtest::schema::RunCommand(
        "mariadb-install-db --no-defaults --user=root --datadir=" +
        ShellQuote((folder_ / "data").string()) +
        " --tmpdir=" + ShellQuote((folder_ / "tmp").string()) +
        " --auth-root-authentication-method=normal --skip-test-db --lower-case-table-names=1");
    if (installed.status != 0) throw std::runtime_error(installed.output);
    Start();
    Client(
        "CREATE USER 'vx'@'127.0.0.1' IDENTIFIED BY 'vx-pw'; "
        "GRANT ALL ON *.* TO 'vx'@'127.0.0.1';");
  }
  ~PrivateMariaDb() { Stop(); }

  void Start() {
    const std::vector<std::string> args = {"mariadbd",
                                           "--no-defaults",
                                           "--user=root",
                                           "--datadir=" + (folder_ / "data").string(),
                                           "--tmpdir=" + (folder_ / "tmp").string(),
                                           "--socket=" + socket_,
                                           "--port=" + std::to_string(port_),
                                           "--bind-address=127.0.0.1",
                                           "--pid-file=" + (folder_ / "mysqld.pid").string(),
                                           "--log-error=" + (folder_ / "mysqld.err").string(),
                                           "--skip-name-resolve",
                                           "--character-set-server=utf8mb4",
                                           "--innodb-buffer-pool-size=32M",
                                           "--innodb-flush-log-at-trx-commit=2",
                                           "--lower-case-table-names=1"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start mariadbd");
    }
    for (;;) {
      if (vxtest::schema::RunCommand("mariadb-admin --no-defaults --socket=" + ShellQuote(socket_) +
                                     " -u root ping")
              .status == 0) {
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mariadbd ended at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Stops the server (SIGTERM to the process this test started) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void Client(const std::string& sql) const {
    const auto result = vxtest::schema::RunCommand(
        "mariadb --no-defaults --socket=" + ShellQuote(socket_) + " -u root -e " + ShellQuote(sql));
    if (result.status != 0) throw std::runtime_error(result.output);
  }
  int Port() const { return port_; }

 private:
  fs::path folder_;
  int port_;
  std::string socket_;
  pid_t pid_ = -1;
};

class ReconnectTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
    if (vxtest::schema::RunCommand("command -v mariadbd mariadb-install-db").status != 0) {
      GTEST_SKIP() << "mariadbd is not installed";
    }
    server_ = std::make_unique<PrivateMariaDb>(dir_.path() / "mariadb");
    const auto created = vxtest::schema::RunCommand(
        ShellQuote((vxtest::schema::SourceDir() / "scripts" / "create-db.sh").string()) +
        " mariadb practice vx_reconnect --host 127.0.0.1 --port " +
        std::to_string(server_->Port()) + " --user vx --password vx-pw");
    ASSERT_EQ(created.status, 0) << created.output;
    site_ = std::make_unique<vxtest::service::Site>(Engine::Firebird, dir_.path());
    site_->Master().Register(
        {"--name",     "Remote",      "--corvane-id",  "3001",
         "--zone",     "1",           "--product",     vxtest::tenants::ThisProduct(),
         "--user",     "vx",          "--password",    "vx-pw",
         "--database", "MEDICAL",     "--server-type", "2",
         "--server",   "127.0.0.1",   "--port",        std::to_string(server_->Port()),
         "--db-name",  "vx_reconnect"});
    loop_.Start();
    service_ = std::make_unique<TVXMsgService>(loop_, UnavailableMessagingEngine());
    service_->SetTicksDrivenExternally(true);
  }
  void TearDown() override {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    loop_.Stop();
    site_.reset();
    server_.reset();
  }
  void Tick() {
    loop_.Invoke([this] { service_->ProcessForClients(); });
  }
  bool Reconnecting() {
    bool running = false;
    loop_.Invoke([&] { running = service_->ReconnectRunning(); });
    return running;
  }
  int Count(const std::string& level, const std::string& text) {
    return CountLines(capture_.Log(), level, text);
  }

  vxtest::TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<PrivateMariaDb> server_;
  std::unique_ptr<vxtest::service::Site> site_;
  zel::TEventLoop loop_;
  std::unique_ptr<TVXMsgService> service_;
};

TEST_F(ReconnectTest, AServerThatGoesAwayIsWaitedForAndProcessingRestarts) {
  // Each wait of the table lasts a hundredth of its seconds.
  service_->SetReconnectWait([](int seconds) { return std::chrono::milliseconds(seconds * 10); });
  vxtest::service::StartNow(*service_);
  ASSERT_TRUE(service_->ServiceStarted());
  Tick();
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "Database Error Detected: "), 0);

  server_->Stop();
  Tick();
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "Database Error Detected: "), 1);
  EXPECT_TRUE(Reconnecting());
  vxtest::service::WaitUntil([&] { return Count("WARNING", "  Reconnect Failed!") >= 2; });
  EXPECT_EQ(Count("INFO", "Processing paused."), 1);
  EXPECT_GE(Count("WARNING", "Will attempt to reconnect in 10 seconds"), 2);

  server_->Start();
  vxtest::service::WaitUntil([&] { return Count("INFO", "  Connection Re-established!") == 1; });
  EXPECT_FALSE(Reconnecting());
  EXPECT_EQ(Count("WARNING", "TVXMsgService.RestartProcessing: Restarting Processing"), 1);
  EXPECT_EQ(Count("ERROR", "  Restart Aborted!"), 0);

  Tick();  // the client is processed again
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "Database Error Detected: "), 1);
  EXPECT_FALSE(Reconnecting());
}

TEST_F(ReconnectTest, APracticeThatStaysUnreachableDoesNotHoldBackTheOthers) {
  // A practice whose database is gone for good, last in the list (after "Remote").
  site_->AddMissingClient("Zeta", 3002);
  service_->SetReconnectWait([](int seconds) { return std::chrono::milliseconds(seconds * 10); });
  vxtest::service::StartNow(*service_);
  ASSERT_TRUE(service_->ServiceStarted());
  Tick();  // one of two practices out of reach: no reconnect loop
  EXPECT_FALSE(Reconnecting());

  server_->Stop();
  Tick();  // now every practice is out of reach
  ASSERT_TRUE(Reconnecting());
  vxtest::service::WaitUntil([&] { return Count("WARNING", "  Reconnect Failed!") >= 2; });

  server_->Start();
  const int failedWhileDown = Count("WARNING", "  Reconnect Failed!");
  vxtest::service::WaitUntil([&] {
    return Count("INFO", "  Connection Re-established!") == 1 ||
           Count("WARNING", "  Reconnect Failed!") >= failedWhileDown + 5;
  });
  EXPECT_EQ(Count("INFO", "  Connection Re-established!"), 1)
      << "the loop kept waiting for the practice that is gone";
  EXPECT_FALSE(Reconnecting());

  Tick();  // Remote is processed again; Zeta alone does not start another loop
  EXPECT_EQ(CountStartingWith(capture_.Log(), "ERROR", "Database Error Detected: "), 1);
  EXPECT_FALSE(Reconnecting());
}

TEST_F(ReconnectTest, AStopDuringAReconnectWaitEndsIt) {
  // Waits far longer than the test may take: only the stop can end this one.
  service_->SetReconnectWait([](int) { return std::chrono::hours(1); });
  vxtest::service::StartNow(*service_);
  ASSERT_TRUE(service_->ServiceStarted());
  server_->Stop();
  Tick();
  ASSERT_TRUE(Reconnecting());
  EXPECT_EQ(Count("WARNING", "Will attempt to reconnect in 10 seconds"), 1);

  vxtest::service::StopService(*service_);
  EXPECT_EQ(Count("ERROR", "  Restart Aborted!"), 1);
  EXPECT_EQ(Count("WARNING", "Logs are closing"), 1);
  EXPECT_EQ(Count("WARNING", "  Reconnect Failed!"), 0);
  EXPECT_FALSE(Reconnecting());
  service_.reset();
}

TEST_F(ReconnectTest, AnExceptionEscapingALoopHandlerGoesToTheReconnectLoop) {
  service_->SetReconnectWait([](int seconds) { return std::chrono::milliseconds(seconds); });
  vxtest::service::StartNow(*service_);
  Tick();  // leaves localDBConnection on the client's medical database
  loop_.Post([] { throw zel::Exception("escaped"); });
  vxtest::service::WaitUntil([&] { return Count("INFO", "  Connection Re-established!") == 1; });
  EXPECT_EQ(Count("ERROR", "TVXMsgService.Unhandled Exception: escaped"), 1);
  // The loop is still running.
  Tick();
  EXPECT_EQ(service_->TimerIteration(), 1);
}

}  // namespace
}  // namespace vx
