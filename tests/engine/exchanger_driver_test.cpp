// The exchanger's own driver: its timer on a real event loop, its counting of report and credit
// ticks, pause and restart, and its failures reported through the log callback; real databases
// on both engines, the simulator playing the vendor and the portal.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "zelkit/service/event_loop.h"
#include "zelkit/service/service_timer.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;
using zel::TDateTime;
using zel::driver::Value;

const TDateTime kHostNow = TDateTime::FromParts(2026, 3, 2, 10, 0, 0);
const std::string kRegNumber = "424242";

// Messages the driver sent to its log callback; the callback runs on the loop thread.
class TCallbackLines {
 public:
  zel::ZelStringMethod Method() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int CountStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ExchangerDriverTest : public SimVendorTest {
 protected:
  void SetUp() override {
    SimVendorTest::SetUp();
    if (IsSkipped()) return;
    Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, ?)", {kRegNumber});
    Sim().PutScenario({{"portal",
                        {{"credits", {{kRegNumber, nlohmann::json::array()}}},
                         {"answers", nlohmann::json::object()}}}});
    vx::TVendorTransportSettings settings = SimTransport(1500);
    settings.PortalURL = Sim().PortalUrl();
    exchanger_ =
        std::make_unique<TDataExchangerBLI>(settings, std::make_shared<TTestClock>(kHostNow));
  }
  void TearDown() override {
    // The timer belongs to the loop: the exchanger goes on the loop thread, before the loop.
    if (loop_) loop_->Invoke([this] { exchanger_.reset(); });
    loop_.reset();
    exchanger_.reset();
    SimVendorTest::TearDown();
  }

  zel::TEventLoop& Loop() {
    if (!loop_) {
      loop_ = std::make_unique<zel::TEventLoop>();
      loop_->Start();
    }
    return *loop_;
  }
  // Reads the driver's state on the loop thread.
  template <typename F>
  auto OnLoop(const F& f) {
    decltype(f()) result{};
    Loop().Invoke([&] { result = f(); });
    return result;
  }
  // Waits (at most 10 s) until the driver has completed `ticks` dispatching ticks.
  bool WaitForTicks(int ticks) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (OnLoop([this] { return exchanger_->TimerCount(); }) >= ticks) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A queued e-mail due now (e-mails have no send window).
  void QueueEmail(int id) {
    db().Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
        "MESSAGE_DATA, EMAIL_SUBJECT, REPLY_TO) VALUES (?, 0, ?, 'HOME_EMAIL', 'pat@example.com', "
        "'See you tomorrow.', 'Reminder', 'front@clinic.example')",
        {Value::FromInt64(id), Value::FromDateTime(kHostNow - zel::Minutes(30))});
  }
  int Stage(int id) {
    auto rows = db().Query("SELECT STAGE FROM MSGCTR_ARCHIVE WHERE ID = ?", {Value::FromInt64(id)});
    return rows.empty() ? -1 : static_cast<int>(rows[0][0].AsInt64());
  }
  static int Requests(const std::string& endpoint) {
    int n = 0;
    for (const auto& r : RecordedRequests()) n += r.at("endpoint") == endpoint ? 1 : 0;
    return n;
  }

  std::unique_ptr<TDataExchangerBLI> exchanger_;
  std::unique_ptr<zel::TEventLoop> loop_;
  TCallbackLines callback_;
};

TEST_P(ExchangerDriverTest, InitServiceStartsATimerThatDispatchesAndThenTicksEvery30Seconds) {
  QueueEmail(1);
  conn().Connect();
  Loop().Invoke([this] { exchanger_->InitService(Loop(), callback_.Method()); });
  EXPECT_EQ(callback_.Lines(), std::vector<std::string>{"Initializing Message Service"});
  EXPECT_FALSE(OnLoop([this] { return conn().Connected(); }))
      << "InitService leaves localDBConnection disconnected";
  EXPECT_EQ(OnLoop([this] { return exchanger_->Timer()->Interval(); }), 1000);

  ASSERT_TRUE(WaitForTicks(1)) << "the first tick comes one second after the start";
  EXPECT_EQ(Stage(1), 1) << "the tick posted the queued e-mail";
  EXPECT_EQ(Requests("portal"), 1) << "the first tick asks the portal for credits";
  EXPECT_EQ(log().Count("TRACE", "Enter: FetchStatusReports"), 1);
  EXPECT_EQ(OnLoop([this] { return exchanger_->Timer()->Interval(); }), 30000);
  EXPECT_TRUE(OnLoop([this] { return exchanger_->Timer()->Enabled(); }));
  EXPECT_FALSE(OnLoop([this] { return conn().Connected(); })) << "each tick ends disconnected";
  EXPECT_EQ(callback_.CountStartingWith("Message Send Failed"), 0);
}

TEST_P(ExchangerDriverTest, ReportsEveryTenthTickCreditsEvery1440thAndRestartCountsAfresh) {
  Loop().Invoke([this] { exchanger_->InitService(Loop(), callback_.Method()); });
  std::vector<int> reportTicks;
  Loop().Invoke([&] {
    // The ticks are driven by hand: the timer's own first firing is a second away.
    exchanger_->Timer()->SetEnabled(false);
    for (int tick = 1; tick <= 25; ++tick) {
      const int before = log().Count("TRACE", "Enter: FetchStatusReports");
      exchanger_->OnTimerEvent();
      exchanger_->Timer()->SetEnabled(false);
      if (log().Count("TRACE", "Enter: FetchStatusReports") > before) reportTicks.push_back(tick);
    }
  });
  EXPECT_EQ(reportTicks, (std::vector<int>{1, 11, 21}));
  EXPECT_EQ(Requests("portal"), 1) << "credits only on the first of 25 ticks";
  EXPECT_EQ(OnLoop([this] { return exchanger_->TimerCount(); }), 25);

  Loop().Invoke([this] {
    exchanger_->RestartService();
    exchanger_->OnTimerEvent();
  });
  EXPECT_EQ(OnLoop([this] { return exchanger_->TimerCount(); }), 1);
  EXPECT_EQ(log().Count("TRACE", "Enter: FetchStatusReports"), 4) << "reports on the next tick";
  EXPECT_EQ(Requests("portal"), 2) << "credits on the next tick";
}

TEST_P(ExchangerDriverTest, APausedDriverFinishesItsTickAndStaysDisabledUntilTheCallerEnablesIt) {
  QueueEmail(1);
  Loop().Invoke([this] {
    exchanger_->InitService(Loop(), callback_.Method());
    exchanger_->PauseService();
  });
  ASSERT_TRUE(WaitForTicks(1)) << "a pause set before the first tick lets that tick run";
  EXPECT_EQ(Stage(1), 1);
  EXPECT_FALSE(OnLoop([this] { return exchanger_->Timer()->Enabled(); }));

  QueueEmail(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(Stage(2), 0) << "no tick while paused";
  Loop().Invoke([this] { exchanger_->RestartService(); });
  EXPECT_FALSE(OnLoop([this] { return exchanger_->IsPaused(); }));
  EXPECT_EQ(OnLoop([this] { return exchanger_->TimerCount(); }), 0);
  EXPECT_FALSE(OnLoop([this] { return exchanger_->Timer()->Enabled(); }))
      << "re-enabling the timer is the caller's part";
}

TEST_P(ExchangerDriverTest, EachFailingStepIsReportedUnderItsNumberAndTheNextStepStillRuns) {
  // A connection to a database that does not exist: the connect fails, and so does every step
  // after it that needs the database.
  zel::TZel_Connection missing;
  db().ApplyTo(missing);
  missing.SetDatabase(conn().Database() + "_missing");
  zel::SetLocalDBConnection(&missing);
  Loop().Invoke([this] {
    exchanger_->InitService(Loop(), callback_.Method());
    exchanger_->Timer()->SetEnabled(false);
    exchanger_->OnTimerEvent();
  });
  zel::SetLocalDBConnection(&conn());
  EXPECT_EQ(callback_.CountStartingWith("Message Send Failed 1: "), 1) << "the connect";
  EXPECT_EQ(callback_.CountStartingWith("Message Send Failed 3: FetchStatusReports:"), 1);
  EXPECT_EQ(callback_.CountStartingWith("Message Send Failed 4: CheckForNewMessageCredits:"), 1);
  EXPECT_TRUE(OnLoop([this] { return exchanger_->Timer()->Enabled(); }))
      << "the timer runs on after a failed tick";

  // Without any connection the driver says so instead of connecting.
  zel::SetLocalDBConnection(nullptr);
  Loop().Invoke([this] {
    exchanger_->Timer()->SetEnabled(false);
    exchanger_->OnTimerEvent();
  });
  zel::SetLocalDBConnection(&conn());
  EXPECT_EQ(callback_.CountStartingWith("Failed to set DB connection to: TRUE"), 1);
  EXPECT_EQ(callback_.CountStartingWith("Failed to set DB connection to: FALSE"), 0);
}

// A tick of the driver's own timer whose connection step found no connection at all: each step
// after it fails with an error of its own, and the process goes on.
TEST_P(ExchangerDriverTest, WithoutAnyConnectionEveryStepOfTheFirstTickFailsWithItsError) {
  zel::SetLocalDBConnection(nullptr);
  Loop().Invoke([this] {
    exchanger_->InitService(Loop(), callback_.Method());
    exchanger_->Timer()->SetEnabled(false);
    exchanger_->OnTimerEvent();  // the first tick: dispatch, reports and credits
  });
  zel::SetLocalDBConnection(&conn());
  EXPECT_EQ(callback_.CountStartingWith("Failed to set DB connection to: TRUE"), 1);
  EXPECT_TRUE(log().HasStartingWith(
      "ERROR",
      "Failed to send archive messages: DispatchUnsentMessages: The query has no "
      "connection."));
  EXPECT_EQ(callback_.CountStartingWith(
                "Message Send Failed 3: FetchStatusReports:There is no current database "
                "connection."),
            1);
  EXPECT_EQ(callback_.CountStartingWith(
                "Message Send Failed 4: CheckForNewMessageCredits:The query has no connection."),
            1);
  EXPECT_TRUE(OnLoop([this] { return exchanger_->Timer()->Enabled(); }));
}

INSTANTIATE_TEST_SUITE_P(Engines, ExchangerDriverTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
