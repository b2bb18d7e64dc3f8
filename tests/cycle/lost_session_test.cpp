// A practice whose database session is lost while the program's engine works for it: the cycle
// learns it from the failure the engine raises (its kind travels through the engine's chained
// failures) and counts the practice's database as not reached. The practice database lives on
// either engine, the master on embedded Firebird.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/cycle/forwarding_engine.h"
#include "tests/service/service_fixture.h"
#include "tests/support/killed_session.h"
#include "tests/support/recording_metrics.h"
#include "zelkit/data/zel_query.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::service::PracticeDatabase;
using vxtest::service::Site;

// The program's engine, except that the client's session is ended from the outside (once) when
// the standing-order sweep asks, before its first appointment, whether the service is stopping.
class TSessionEndingEngine : public vxtest::cycle::TForwardingEngine {
 public:
  TSessionEndingEngine(std::shared_ptr<IMessagingEngine> engine, std::function<void()> endSession)
      : TForwardingEngine(std::move(engine)), endSession_(std::move(endSession)) {}

  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop, int32_t vxId) override {
    auto exchanger = Inner().CreateExchanger(
        [this, stop] {
          if (sweeping_ && endSession_) std::exchange(endSession_, nullptr)();
          return stop();
        },
        vxId);
    return std::make_unique<TExchanger>(*this, std::move(exchanger));
  }

  bool SessionEnded() const { return !endSession_; }

 private:
  class TExchanger : public vxtest::cycle::TForwardingExchanger {
   public:
    TExchanger(TSessionEndingEngine& engine, std::unique_ptr<IClientExchanger> exchanger)
        : TForwardingExchanger(std::move(exchanger)), engine_(engine) {}
    void AttachPatientStandingOrders() override {
      engine_.sweeping_ = true;
      Inner().AttachPatientStandingOrders();
      engine_.sweeping_ = false;
    }

   private:
    TSessionEndingEngine& engine_;
  };

  std::function<void()> endSession_;
  bool sweeping_ = false;
};

class LostSessionTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    for (Engine engine : {Engine::Firebird, GetParam()}) {
      if (std::string why = vxtest::Unavailable(engine); !why.empty()) GTEST_SKIP() << why;
    }
    site_ = std::make_unique<Site>(Engine::Firebird, dir_.path());
    practice_ = std::make_unique<PracticeDatabase>(GetParam(), dir_.path(), "practice");
    site_->AddClient("Lost", 1001, *practice_);
    loop_.Start();
  }
  void TearDown() override {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    loop_.Stop();
    site_.reset();
  }

  // Two appointments in the standing-order sweep's window (the next five days).
  void BookAppointments() {
    practice_->Exec("INSERT INTO USERPREFERENCE (ID, PATIENT_AUTOTASKS_SWEEP_DAYS) VALUES (1, 5)");
    const std::string inTwoDays = GetParam() == Engine::Firebird
                                      ? "CAST(CURRENT_DATE + 2 AS TIMESTAMP)"
                                      : "CURRENT_DATE + INTERVAL 2 DAY";
    for (const char* key : {"1", "2"}) {
      practice_->Exec(
          "INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, ENC_TEMPLATE, CONFIRM_STATUS) VALUES "
          "(" +
          std::string(key) + ", 9, " + inTwoDays + ", 'Annual visit', 'Booked')");
    }
  }

  vxtest::TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<Site> site_;
  std::unique_ptr<PracticeDatabase> practice_;
  zel::TEventLoop loop_;
  std::unique_ptr<TVXMsgService> service_;
};

TEST_P(LostSessionTest, ASessionLostDuringAStepLeavesThePracticeUnreached) {
  BookAppointments();
  auto engine = std::make_shared<TSessionEndingEngine>(ExchangerMessagingEngine(), [this] {
    // On the loop, inside the sweep: the session the client's work runs on.
    const std::string session = vxtest::SessionIdOf(*zel::localDBConnection());
    practice_->Exec(vxtest::KillSessionStatement(GetParam(), session));
  });
  service_ = std::make_unique<TVXMsgService>(loop_, engine);
  service_->SetTicksDrivenExternally(true);
  // The reconnect loop, once started, waits for the rest of the test.
  service_->SetReconnectWait([](int) { return std::chrono::hours(1); });
  auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
  service_->SetMetrics(metrics);
  vxtest::service::StartNow(*service_);
  ASSERT_TRUE(service_->ServiceStarted());

  loop_.Invoke([this] { service_->ProcessForClients(); });  // tick 0: every step, the sweep last
  ASSERT_TRUE(engine->SessionEnded());
  const std::vector<std::string> calls = metrics->Calls();
  const std::vector<std::string> expectedEnd = {"step standing_orders failed",
                                                "visit 1001 unreached"};
  ASSERT_GE(calls.size(), expectedEnd.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end() - 2), expectedEnd)
      << testing::PrintToString(calls);
  // The only practice was not reached: the database side is down for the service.
  const auto& log = capture_.Log();
  EXPECT_EQ(vxtest::tenants::CountStartingWith(log, "ERROR", "Database Error Detected: "), 1);
  bool reconnecting = false;
  loop_.Invoke([&] { reconnecting = service_->ReconnectRunning(); });
  EXPECT_TRUE(reconnecting);
}

INSTANTIATE_TEST_SUITE_P(Engines, LostSessionTest, vxtest::AllEngines(), vxtest::EngineParamName);

}  // namespace
}  // namespace vx
