// The message-service cycle on a real event loop, over clients registered in a real master
// (embedded Firebird), with a recording double in place of the messaging engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "msgservice/cycle/cycle_cadence.h"
#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/service/service_fixture.h"
#include "tests/support/recording_metrics.h"
#include "tests/support/workers_param.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_query.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::service::CountLines;
using vxtest::service::PracticeDatabase;
using vxtest::service::Site;

// ---- Cadences ----------------------------------------------------------------------------------

TEST(CycleCadence, DivisorsByClientCount) {
  struct Case {
    int clients, dispatch, report;
  };
  const Case cases[] = {{0, 3, 60},  {1, 3, 60},  {10, 3, 60}, {11, 1, 18}, {12, 1, 17},
                        {16, 1, 12}, {20, 1, 10}, {80, 1, 2},  {133, 1, 2}, {134, 1, 1},
                        {200, 1, 1}, {400, 1, 1}, {67, 1, 3},  {57, 1, 4}};
  for (const Case& c : cases) {
    const TCycleCadence cadence = CadenceForClients(c.clients);
    EXPECT_EQ(cadence.Dispatch, c.dispatch) << c.clients << " clients";
    EXPECT_EQ(cadence.Report, c.report) << c.clients << " clients";
  }
}

TEST(CycleCadence, PerformanceNumberFormat) {
  EXPECT_EQ(FormatThousands4(1234.56784), "1,234.5678");
  EXPECT_EQ(FormatThousands4(0.5), "0.5000");
  EXPECT_EQ(FormatThousands4(999.99996), "1,000.0000");
  EXPECT_EQ(FormatThousands4(1234567.0), "1,234,567.0000");
}

// ---- A recording engine ------------------------------------------------------------------------

struct TStepCall {
  int tick;
  std::string step;
  int32_t practice;  // the VX_ID of the visit that ran it
};

// The visit the calling worker is in: its practice and its exchangers alive.
thread_local int32_t tPractice = 0;
thread_local int tExchangersAlive = 0;

class TRecordingEngine : public IMessagingEngine {
 public:
  class TExchanger : public IClientExchanger {
   public:
    explicit TExchanger(TRecordingEngine& engine) : engine_(engine) {
      ++engine_.alive;
      ++tExchangersAlive;
    }
    ~TExchanger() override {
      --engine_.alive;
      --tExchangersAlive;
    }
    void FetchStatusReports() override { engine_.Step("reports"); }
    void DispatchUnsentMessages(const std::string& purpose) override {
      engine_.Step(purpose.empty() ? "dispatch" : "dispatch:" + purpose);
    }
    void CheckForNewMessageCredits() override { engine_.Step("credits"); }
    void AttachPatientStandingOrders() override { engine_.Step("orders"); }
    void PauseService() override { engine_.Step("pause-exchanger"); }
    void RestartService() override { engine_.Step("restart-exchanger"); }

   private:
    TRecordingEngine& engine_;
  };

  void ServiceStarting(const std::string& /*stateFolder*/) override {
    {
      std::lock_guard lock(mutex_);
      service_ = nullptr;  // a new start is a new service: its steps are tick -1 until it ticks
    }
    Step("starting");
  }
  void TickStarting() override {}
  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop, int32_t vxId) override {
    tPractice = vxId;
    std::lock_guard lock(mutex_);
    stop_ = std::move(stop);
    vxIds.push_back(vxId);
    // Under the lock: a test's hook need not be safe for the workers of a tick.
    if (onCreate) onCreate();
    return std::make_unique<TExchanger>(*this);
  }
  bool ProcessPendingEvents(IEventHost& service) override {
    {
      std::lock_guard lock(mutex_);
      service_ = dynamic_cast<TVXMsgService*>(&service);
    }
    Step("pending");
    return pendingResult;
  }
  TWaitTotals PostWaitStatistics() override { return postWaits; }
  TWaitTotals ReportWaitStatistics() override { return reportWaits; }

  void Step(const std::string& step) {
    {
      std::lock_guard lock(mutex_);
      // Every step runs while exactly one exchanger of its worker exists and localDBConnection
      // is connected to the client's medical database by the steps' own statements.
      if (tExchangersAlive != 1 && step != "pause-exchanger" && step != "restart-exchanger" &&
          step != "starting") {
        lifetimeFaults.push_back(step);
      }
      calls.push_back({service_ ? service_->TimerIteration() : -1, step, tPractice});
    }
    if (onStep) onStep(step);
  }
  // Whether the service the exchangers were made for has been asked to stop.
  bool StopSeen() {
    std::lock_guard lock(mutex_);
    return stop_ && stop_();
  }

  std::vector<std::string> StepsAt(int tick) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> steps;
    for (const auto& call : calls) {
      if (call.tick == tick) steps.push_back(call.step);
    }
    return steps;
  }
  // The steps of `tick` of each practice, in the order they ran.
  std::map<int32_t, std::vector<std::string>> StepsByPracticeAt(int tick) {
    std::lock_guard lock(mutex_);
    std::map<int32_t, std::vector<std::string>> steps;
    for (const auto& call : calls) {
      if (call.tick == tick) steps[call.practice].push_back(call.step);
    }
    return steps;
  }
  // The calls from the `first`th on, as "tick:step".
  std::vector<TStepCall> CallsSince(size_t first) {
    std::lock_guard lock(mutex_);
    return std::vector<TStepCall>(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end());
  }
  size_t CallCount() {
    std::lock_guard lock(mutex_);
    return calls.size();
  }
  std::vector<int32_t> VxIds() {
    std::lock_guard lock(mutex_);
    return vxIds;
  }

  std::atomic<bool> pendingResult = true;
  TWaitTotals postWaits, reportWaits;
  std::function<void(const std::string&)> onStep;  // on the worker, outside the lock
  std::function<void()> onCreate;  // runs where the cycle makes each client's exchanger
  std::atomic<int> alive{0};
  std::vector<std::string> lifetimeFaults;

 private:
  std::mutex mutex_;
  std::vector<TStepCall> calls;
  TStopRequested stop_;
  std::vector<int32_t> vxIds;  // the practice of each exchanger made, in order
  TVXMsgService* service_ = nullptr;
};

// A site with `clients` clients on one practice database, and the message service on a loop that
// serves them with GetParam() workers.
class CycleTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
    site_ = std::make_unique<Site>(Engine::Firebird, dir_.path());
    zel::TIniFile(site_->ConfigPath()).WriteInteger(zel::kOwnKeysSection, kWorkersKey, GetParam());
    practice_ = std::make_unique<PracticeDatabase>(Engine::Firebird, dir_.path(), "practice");
    loop_.Start();
  }
  void TearDown() override {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    loop_.Stop();
    site_.reset();
  }

  void AddClients(int count, int firstID = 1001) {
    for (int i = 0; i < count; ++i) {
      site_->AddClient("Client" + std::to_string(100 + i), firstID + i, *practice_);
    }
  }
  // The counter a stopped service left in its state (the running one is stopped first: its stop
  // writes the state).
  void StoreCounter(int value) {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    const std::string folder = site_->ConfigPath() + ".state";
    fs::create_directories(folder);
    TServiceState state = ReadServiceState(folder).value_or(TServiceState{});
    state.tickCounter = value;
    WriteServiceState(folder, state);
  }
  // The operator sets the counter in the configuration file.
  void ConfigureCounter(int value) {
    zel::TIniFile(site_->ConfigPath())
        .WriteInteger(zel::kOwnKeysSection, kTimerIterationKey, value);
  }
  // The counter in the service's state folder (beside the configuration file).
  int64_t StoredCounter() {
    const auto state = ReadServiceState(site_->ConfigPath() + ".state");
    return state && state->tickCounter ? *state->tickCounter : -99;
  }
  // Starts a new service with ticks run by the test (no core timer).
  void Start() {
    if (service_) vxtest::service::StopService(*service_);
    service_ = std::make_unique<TVXMsgService>(loop_, engine_);
    service_->SetTicksDrivenExternally(true);
    vxtest::service::StartNow(*service_);
    ASSERT_TRUE(service_->ServiceStarted());
  }
  void Tick() {
    loop_.Invoke([this] { service_->ProcessForClients(); });
  }

  vxtest::TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<Site> site_;
  std::unique_ptr<PracticeDatabase> practice_;
  zel::TEventLoop loop_;
  std::shared_ptr<TRecordingEngine> engine_ = std::make_shared<TRecordingEngine>();
  std::unique_ptr<TVXMsgService> service_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Repeat(const std::vector<std::string>& steps, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

TEST_P(CycleTest, StepsRunAtTheirCadenceForTheStoredCounter) {
  struct Case {
    int clients;
    int stored;  // TIMER_ITERATION before the start
    int tick;    // the tick's number as the steps see it
    std::vector<std::string> perClient;
  };
  const std::vector<std::string> all = {"pending", "reports", "dispatch", "credits", "orders"};
  const Case cases[] = {
      {2, -1, 0, all},                                   // a fresh ini: tick 0 runs everything
      {2, 0, 1, {"pending"}},                            // pending events every tick
      {2, 2, 3, {"pending", "dispatch"}},                // D = 3
      {2, 59, 60, {"pending", "reports", "dispatch"}},   // R = 60
      {2, 2999, 3000, all},                              // R x 50
      {2, 86400, 1, {"pending"}},                        // 86401 becomes 1 before any step
      {2, 86402, 86403, {"pending", "dispatch"}},        // above 86401: never wraps
      {11, 0, 1, {"pending", "dispatch"}},               // 11 clients: D = 1
      {11, 17, 18, {"pending", "reports", "dispatch"}},  // R = 18
      {11, 899, 900, all},                               // R x 50 = 900
  };
  int registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("clients " + std::to_string(c.clients) + ", stored " + std::to_string(c.stored));
    if (registered < c.clients) {
      AddClients(c.clients - registered, 1001 + registered);
      registered = c.clients;
    }
    StoreCounter(c.stored);
    Start();
    const size_t before = engine_->CallCount();
    Tick();
    EXPECT_EQ(service_->TimerIteration(), c.tick);
    std::vector<std::string> steps;
    std::map<int32_t, std::vector<std::string>> byPractice;
    for (const TStepCall& call : engine_->CallsSince(before)) {
      EXPECT_EQ(call.tick, c.tick) << call.step;
      steps.push_back(call.step);
      byPractice[call.practice].push_back(call.step);
    }
    // Each practice ran its steps in their order, whatever the workers.
    ASSERT_EQ(byPractice.size(), static_cast<size_t>(c.clients));
    for (const auto& [practice, ran] : byPractice) EXPECT_EQ(ran, c.perClient) << practice;
    // One worker visits them one after the other.
    if (GetParam() == 1) {
      EXPECT_EQ(steps, Repeat(c.perClient, c.clients));
    }
  }
  EXPECT_TRUE(engine_->lifetimeFaults.empty());
}

TEST_P(CycleTest, TheCounterIsStoredInTheStateAfterEveryTickAndReadBackAtStart) {
  AddClients(1);
  const std::string configuration = ReadFile(site_->ConfigPath());
  Start();
  // The engine is told of the start once, before the first tick.
  EXPECT_EQ(engine_->StepsAt(-1), std::vector<std::string>({"starting"}));
  for (int expected = 0; expected < 3; ++expected) {
    Tick();
    EXPECT_EQ(StoredCounter(), expected);
  }
  const auto running = ReadServiceState(site_->ConfigPath() + ".state");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->processId, ::getpid());
  EXPECT_TRUE(running->lastTickEnded);
  EXPECT_FALSE(running->stopped);
  // A new start (a restarted service) carries on from the stored counter.
  Start();
  Tick();
  EXPECT_EQ(service_->TimerIteration(), 3);
  EXPECT_EQ(StoredCounter(), 3);
  // The configuration file is never written.
  EXPECT_EQ(ReadFile(site_->ConfigPath()), configuration);
  vxtest::service::StopService(*service_);
  const auto stopped = ReadServiceState(site_->ConfigPath() + ".state");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->tickCounter, 3);
}

// The counter of earlier versions, in the configuration file, is taken over at the first start,
// and again whenever the operator changes it there; otherwise the state's counter wins.
TEST_P(CycleTest, TheConfigurationsCounterIsTakenOverWhenTheOperatorChangesIt) {
  AddClients(1);
  struct TStart {
    std::optional<int> configured;  // TIMER_ITERATION set before the start (none: left alone)
    int firstTick;                  // the number of the tick after the start
  };
  const TStart starts[] = {
      {41, 42},            // first start without state: the earlier versions' counter
      {std::nullopt, 43},  // unchanged: the state's counter (42) carries on
      {41, 44},            // the same value written again is no change
      {7, 8},              // changed by the operator: taken over
      {std::nullopt, 9},
  };
  for (const TStart& start : starts) {
    SCOPED_TRACE(start.firstTick);
    if (start.configured) ConfigureCounter(*start.configured);
    Start();
    Tick();
    EXPECT_EQ(service_->TimerIteration(), start.firstTick);
    EXPECT_EQ(StoredCounter(), start.firstTick);
  }
  // The operator removes the key: the state's counter stays.
  std::string text = ReadFile(site_->ConfigPath());
  text.erase(text.find(kTimerIterationKey));
  std::ofstream(site_->ConfigPath(), std::ios::trunc) << text;
  Start();
  Tick();
  EXPECT_EQ(service_->TimerIteration(), 10);
  EXPECT_EQ(CountLines(capture_.Log(), "INFO",
                       "The tick counter 7 is taken over from " + site_->ConfigPath()),
            1);
}

TEST_P(CycleTest, AStateThatCannotBeWrittenIsLoggedAndTheTickGoesOn) {
  AddClients(1);
  Start();
  Tick();
  // The durable write puts a temporary file beside the state; a folder in its place makes every
  // write fail (permission bits do not stop root, under which the tests run).
  const std::string blocker = site_->ConfigPath() + ".state/service.state.tmp";
  fs::create_directory(blocker);
  Tick();
  Tick();
  EXPECT_EQ(service_->TimerIteration(), 2);
  EXPECT_EQ(StoredCounter(), 0);
  // Each tick writes its number at its beginning and its end at its end.
  EXPECT_EQ(vxtest::tenants::CountStartingWith(capture_.Log(), "ERROR",
                                               "Failed to save the service state, reason: "),
            4);
  EXPECT_EQ(engine_->StepsAt(2), std::vector<std::string>({"pending"}));
  fs::remove(blocker);
  Tick();
  EXPECT_EQ(StoredCounter(), 3);
}

// The configuration file may be read-only and reached through a link (configuration management
// owns it): the service reads it and never writes it.
TEST_P(CycleTest, TheConfigurationIsOnlyRead) {
  AddClients(1);
  const std::string config = site_->ConfigPath();
  const std::string real = dir_.File("etc-vxsetup.ini");
  fs::rename(config, real);
  const std::string operatorText = "; Installed by the package. Keep private.\n\n" +
                                   ReadFile(real) + "[" + zel::kOwnKeysSection + "]\n" +
                                   kTimerIterationKey + "=99\n";
  std::ofstream(real, std::ios::binary | std::ios::trunc) << operatorText;
  fs::permissions(real, fs::perms::owner_read);
  fs::create_symlink(real, config);

  Start();
  Tick();  // tick 100
  Tick();  // tick 101
  EXPECT_EQ(service_->TimerIteration(), 101);
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(ReadFile(real), operatorText);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(StoredCounter(), 101);
}

TEST_P(CycleTest, AFailingStepIsLoggedAndTheLaterStepsAndClientsStillRun) {
  AddClients(2);
  Start();
  engine_->onStep = [](const std::string& step) { throw zel::Exception("boom " + step); };
  Tick();  // tick 0: every step
  const auto& log = capture_.Log();
  const std::pair<std::string, std::string> expected[] = {
      {"Failed to process pending events: ", "pending"},
      {"Failed while fetching status reports: ", "reports"},
      {"Failed to process Unsent Messages: ", "dispatch"},
      {"Failed while checking for new message credits: ", "credits"},
      {"Failed while creating tasks for future appointments: ", "orders"},
  };
  for (const auto& [head, step] : expected) {
    EXPECT_EQ(CountLines(log, "ERROR", head + "boom " + step), 2) << head;
  }
  EXPECT_EQ(engine_->StepsAt(0).size(), 10u);
  // The database is fine: a failing step does not start the reconnect loop.
  EXPECT_EQ(vxtest::tenants::CountStartingWith(log, "ERROR", "Database Error Detected: "), 0);
  bool reconnecting = true;
  loop_.Invoke([&] { reconnecting = service_->ReconnectRunning(); });
  EXPECT_FALSE(reconnecting);
}

// Which clients come "after" a poll decision is the list order with one worker; with several it
// depends on which visits reach their pending events first, so the figures below are one
// worker's.
using OneWorkerCycleTest = CycleTest;

TEST_P(OneWorkerCycleTest, APendingEventPassThatFailsMakesLaterClientsPollEveryThirdTick) {
  // 12 clients: R = 17, so tick 170 decides P and 170 is not a multiple of 3.
  AddClients(12);
  StoreCounter(169);
  engine_->pendingResult = false;
  Start();
  Tick();
  const auto steps = engine_->StepsAt(170);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "pending"), 2)
      << "the first two clients poll; after two failed passes P is 3 and 170 mod 3 is not 0";
  EXPECT_EQ(CountLines(capture_.Log(), "DEBUG", "Setting Pending Event Poll to 1 iteration."), 1);
  EXPECT_EQ(CountLines(capture_.Log(), "DEBUG", "Setting Pending Event Poll to 3 iterations."), 11);

  engine_->pendingResult = true;
  StoreCounter(169);
  Start();
  Tick();
  const auto again = engine_->StepsAt(170);
  EXPECT_EQ(std::count(again.begin(), again.end(), "pending"), 2 + 12);
}

TEST_P(CycleTest, EachExchangerIsMadeOnItsOwnClientsDatabaseAndAFailureEndsOnlyThatClient) {
  // Three clients, each with a database of its own that names its registration number.
  std::vector<std::unique_ptr<PracticeDatabase>> practices;
  for (int i = 0; i < 3; ++i) {
    practices.push_back(std::make_unique<PracticeDatabase>(Engine::Firebird, dir_.path(),
                                                           "own" + std::to_string(i)));
    practices.back()->Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, " +
                           std::to_string(7001 + i) + ")");
    site_->AddClient("Own" + std::to_string(i), 7001 + i, *practices.back());
  }
  Start();
  std::vector<int> seen;
  engine_->onCreate = [&] {
    auto query = zel::CreateQuery(false);
    query->SetSQL("SELECT REG_NUMBER FROM USER_REGISTERED");
    query->Open();
    seen.push_back(query->Fields(0).AsInteger());
    if (seen.back() == 7002) throw zel::Exception("no exchanger for this client");
  };
  ASSERT_NO_THROW(Tick());                                  // tick 0: every step
  if (GetParam() > 1) std::sort(seen.begin(), seen.end());  // visited at the same time
  EXPECT_EQ(seen, std::vector<int>({7001, 7002, 7003}));
  // The second client's failure is logged as its own; the first and third clients ran all steps.
  EXPECT_EQ(CountLines(capture_.Log(), "FATAL",
                       "Failed To Process Messages For:no exchanger for this client"),
            1);
  const std::vector<std::string> all = {"pending", "reports", "dispatch", "credits", "orders"};
  EXPECT_EQ(engine_->StepsByPracticeAt(0),
            (std::map<int32_t, std::vector<std::string>>{{7001, all}, {7003, all}}));
  EXPECT_TRUE(engine_->lifetimeFaults.empty());
  bool armed = false;
  loop_.Invoke([&] { armed = service_->CoreTimerEnabled() || service_->ReconnectRunning(); });
  EXPECT_FALSE(armed) << "ticks are run by the test; no reconnect for one client's failure";
}

TEST_P(CycleTest, PerformanceLinesOnReportTicksAlsoWithoutClients) {
  engine_->postWaits = {zel::TDateTime(2.0 + 3.0 / 86400.0), 2};  // whole days are ignored
  engine_->reportWaits = {zel::TDateTime(0), 0};
  StoreCounter(59);
  Start();
  Tick();  // tick 60
  EXPECT_EQ(CountLines(capture_.Log(), "INFO", "Post Performance: avg wait 1.5000 over 2 events"),
            1);
  EXPECT_EQ(vxtest::tenants::CountStartingWith(capture_.Log(), "INFO", "Report Performance"), 0);
  Tick();  // tick 61: no performance lines
  EXPECT_EQ(vxtest::tenants::CountStartingWith(capture_.Log(), "INFO", "Post Performance"), 1);
}

TEST_P(CycleTest, AStopDuringATickEndsTheTickAndWaitsForIt) {
  AddClients(2);
  Start();
  std::thread stopper;
  std::atomic<bool> stopReturned{false};
  std::atomic<int32_t> stoppedIn{0};  // the practice whose dispatch asks for the stop
  engine_->onStep = [&](const std::string& step) {
    if (step != "dispatch") return;
    int32_t none = 0;
    if (!stoppedIn.compare_exchange_strong(none, tPractice)) return;
    // The service thread asks for the stop while the first client's dispatch runs.
    stopper = std::thread([&] {
      bool stopped = false;
      service_->ServiceStop(stopped);
      stopReturned = true;
    });
    vxtest::service::WaitUntil([&] { return service_->StopRequested(); });
    EXPECT_FALSE(stopReturned) << "the stop returned while a tick was running";
    EXPECT_TRUE(engine_->StopSeen()) << "the exchanger sees the stop request";
  };
  Tick();  // tick 0
  stopper.join();
  EXPECT_TRUE(stopReturned);
  // The stopping client's later steps did not run, nor, with one worker, the second client; a
  // second worker may have visited it before the stop (or begun a step as the stop came).
  const auto steps = engine_->StepsByPracticeAt(0);
  ASSERT_TRUE(steps.count(stoppedIn));
  EXPECT_EQ(steps.at(stoppedIn), std::vector<std::string>({"pending", "reports", "dispatch"}));
  if (GetParam() == 1) {
    EXPECT_EQ(engine_->StepsAt(0), std::vector<std::string>({"pending", "reports", "dispatch"}));
  }
  // The stop sequence ran after the tick: its lines come after the tick's exit line.
  const auto lines = capture_.Log().Lines();
  size_t exitLine = 0, stopping = 0, closing = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == "Exit: ProcessForClients") exitLine = i;
    if (lines[i].text == "Service stopping") stopping = i;
    if (lines[i].text == "Logs are closing") closing = i;
  }
  EXPECT_LT(exitLine, stopping);
  EXPECT_LT(stopping, closing);
  bool armed = true;
  loop_.Invoke([&] { armed = service_->CoreTimerEnabled(); });
  EXPECT_FALSE(armed);
  EXPECT_EQ(zel::localDBConnection(), nullptr);
  service_.reset();  // stopped already
}

TEST_P(CycleTest, TimerDrivenTicksPauseContinueAndStop) {
  AddClients(1);
  service_ = std::make_unique<TVXMsgService>(loop_, engine_);
  service_->SetTickInterval(20);
  vxtest::service::StartNow(*service_);
  ASSERT_TRUE(service_->ServiceStarted());
  vxtest::service::WaitUntil([&] { return engine_->StepsAt(2).size() > 0; });

  vxtest::service::OnServiceThread([&] { service_->Pause(); });
  bool armed = true;
  int pausedAt = 0;
  // The pause runs on the loop after the tick in progress: afterwards no timer is armed.
  loop_.Invoke([&] {
    armed = service_->CoreTimerEnabled();
    pausedAt = service_->TimerIteration();
  });
  EXPECT_FALSE(armed);
  size_t callsWhenPaused = engine_->CallCount();
  loop_.Invoke([] {});
  EXPECT_EQ(engine_->CallCount(), callsWhenPaused);

  vxtest::service::OnServiceThread([&] { service_->Continue(); });
  vxtest::service::WaitUntil([&] { return engine_->StepsAt(pausedAt + 2).size() > 0; });

  vxtest::service::StopService(*service_);
  const size_t callsAtStop = engine_->CallCount();
  int iterationAtStop = 0;
  loop_.Invoke([&] {
    armed = service_->CoreTimerEnabled();
    iterationAtStop = service_->TimerIteration();
  });
  EXPECT_FALSE(armed);
  // Nothing is queued or armed any more: a further round of the loop runs no tick.
  loop_.Invoke([] {});
  EXPECT_EQ(engine_->CallCount(), callsAtStop);
  EXPECT_EQ(service_->TimerIteration(), iterationAtStop);
  EXPECT_EQ(CountLines(capture_.Log(), "WARNING", "Logs are closing"), 1);
  service_.reset();
}

// Each tick reports, per practice, every step it ran and whether it failed, then whether the
// practice's database answered; at its end the pool's sessions and the tick itself. A failing
// step is not a database failure; a practice whose database is missing is one.
TEST_P(CycleTest, EachTickReportsItsStepsVisitsPoolAndTime) {
  AddClients(1, 1001);
  site_->AddMissingClient("Gone", 3002);
  Start();
  auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
  service_->SetMetrics(metrics);
  engine_->onStep = [](const std::string& step) {
    if (step == "reports" || step == "orders") throw zel::Exception("boom " + step);
  };
  const std::vector<std::string> everyStep = {
      "step pending_events ok", "step status_reports failed", "step dispatch ok",
      "step message_credits ok", "step standing_orders failed"};

  struct Case {
    const char* what;
    std::vector<std::string> perVisit;  // the steps each practice's visit reports
  };
  const Case cases[] = {{"tick 0: every step", everyStep},
                        {"tick 1: pending events only", {"step pending_events ok"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics->Clear();
    Tick();
    size_t idle = 0, lent = 0;
    loop_.Invoke([&] {
      idle = service_->connectionList->ConnectionPool()->IdleCount();
      lent = service_->connectionList->ConnectionPool()->LentCount();
    });
    std::vector<std::string> expected;
    for (const char* visit : {"visit 1001 reached", "visit 3002 unreached"}) {
      expected.insert(expected.end(), c.perVisit.begin(), c.perVisit.end());
      expected.push_back(visit);
    }
    expected.push_back("pool " + std::to_string(idle + lent) + " " + std::to_string(idle));
    expected.push_back("tick");
    std::vector<std::string> calls = metrics->Calls();
    if (GetParam() > 1) {
      // The two visits may interleave; the pool and the tick still come last.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                std::vector<std::string>(expected.end() - 2, expected.end()));
      std::sort(calls.begin(), calls.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(calls, expected);
    EXPECT_GE(idle, 1u) << "the reached practice's session waits in the pool";
  }
}

// The program's engine on a practice database: every step runs for real and ends without a
// failure; none is left out as not available.
TEST_P(CycleTest, TheProductionEngineRunsItsSteps) {
  AddClients(1);
  engine_.reset();
  service_ = std::make_unique<TVXMsgService>(loop_, ExchangerMessagingEngine());
  service_->SetTicksDrivenExternally(true);
  vxtest::service::StartNow(*service_);
  loop_.Invoke([this] { service_->ProcessForClients(); });  // tick 0: every step
  const auto& log = capture_.Log();
  EXPECT_EQ(CountLines(log, "TRACE", "Exit: DispatchBroadcastMessages"), 1);
  EXPECT_EQ(CountLines(log, "TRACE", "Exit: DispatchArchiveMessages"), 1);
  EXPECT_EQ(CountLines(log, "DEBUG",
                       "Processing 0 unsent messages.  (note depending on current "
                       "time, not all messages may be processed at this time)"),
            1);
  EXPECT_EQ(CountLines(log, "TRACE", "Exit: AttachPatientStandingOrders"), 1);
  EXPECT_EQ(vxtest::tenants::CountStartingWith(log, "ERROR", ""), 0);
  EXPECT_EQ(CountLines(log, "TRACE", "Exit: FetchStatusReports"), 1);
  EXPECT_EQ(CountLines(log, "TRACE", "Enter: ProcessPendingEvents"), 1);
  // The site configuration names no portal: the credit check says so and asks nothing.
  EXPECT_EQ(
      CountLines(log, "WARNING",
                 "CheckForNewMessageCredits: no PortalURL in the section [VX_Msg_Service.exe] "
                 "of the site configuration; message credits are not checked."),
      1);
  EXPECT_EQ(vxtest::tenants::CountStartingWith(log, "WARNING", "ProcessPendingEvents"), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, CycleTest, vxtest::WorkerCounts(), vxtest::WorkersParamName);
INSTANTIATE_TEST_SUITE_P(Workers, OneWorkerCycleTest, testing::Values(1), vxtest::WorkersParamName);

}  // namespace
}  // namespace vx
