// The reconnect loop against a database server that goes away and comes back: a private MariaDB
// server (so the shared test server is not disturbed) holding the client's medical database, the
// master on embedded Firebird, the message service ticking on a real event loop, and the
// reconnect waits shortened through their seam.
#include <gtest/gtest.h>

#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/service/service_fixture.h"
#include "tests/support/private_servers.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::service::CountLines;
using vxtest::tenants::CountStartingWith;

class ReconnectTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = vxtest::PrivateServerUnavailable(Engine::MariaDB); !why.empty()) {
      GTEST_SKIP() << why;
    }
    server_ = std::make_unique<vxtest::PrivateMariaDb>(dir_.path() / "mariadb");
    practice_ = std::make_unique<vxtest::SchemaDatabase>(
        Engine::MariaDB, dir_.path(), "reconnect", vxtest::Schema::Practice,
        vxtest::SchemaOptions{}, server_->Settings());
    site_ = std::make_unique<vxtest::service::Site>(Engine::Firebird, dir_.path());
    site_->Master().Register({"--name",        "Remote",
                              "--corvane-id",  "3001",
                              "--zone",        "1",
                              "--product",     vxtest::tenants::ThisProduct(),
                              "--user",        "vx",
                              "--password",    "vx-pw",
                              "--database",    "MEDICAL",
                              "--server-type", "2",
                              "--server",      "127.0.0.1",
                              "--port",        std::to_string(server_->Port()),
                              "--db-name",     practice_->Target()});
    loop_.Start();
    service_ = std::make_unique<TVXMsgService>(loop_, ExchangerMessagingEngine());
    service_->SetTicksDrivenExternally(true);
  }
  void TearDown() override {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    loop_.Stop();
    site_.reset();
    practice_.reset();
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
  std::unique_ptr<vxtest::PrivateMariaDb> server_;
  std::unique_ptr<vxtest::SchemaDatabase> practice_;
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
