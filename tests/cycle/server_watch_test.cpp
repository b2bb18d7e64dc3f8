// The cycle's watch over database servers that stopped answering: when a server held back is
// probed, what a probe's answer does, and that one probe runs at a time.

#include "msgservice/cycle/server_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace vx {
namespace {

using zel::driver::ServerAddress;
using Clock = TServerWatch::Clock;
using std::chrono::seconds;

ServerAddress Server(const std::string& host) { return {"MySQL", host, 3306, ""}; }

TEST(ServerWatchTest, ADownServerIsProbedOncePerRetryIntervalUntilItAnswers) {
  Clock::time_point now{};
  TServerWatch watch(seconds(30), [&now] { return now; });
  int probes = 0;
  bool answering = false;
  const auto probe = [&] {
    ++probes;
    return answering;
  };

  EXPECT_EQ(watch.Admit(Server("db1"), probe), TServerAdmission::Up);
  EXPECT_TRUE(watch.MarkDown(Server("db1")));
  EXPECT_FALSE(watch.MarkDown(Server("db1"))) << "reported once";
  const struct {
    int at;  // seconds after the server was marked down
    bool answering;
    TServerAdmission expected;
    int probes;  // probes run so far
  } steps[] = {
      {0, true, TServerAdmission::Down, 0},        // not probed before its interval is up
      {29, true, TServerAdmission::Down, 0},       //
      {30, false, TServerAdmission::Down, 1},      // probed; no answer: the next in 30 s
      {45, true, TServerAdmission::Down, 1},       //
      {60, true, TServerAdmission::Recovered, 2},  // answers: up again
      {61, true, TServerAdmission::Up, 2},         //
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at) + " s");
    now = Clock::time_point{} + seconds(step.at);
    answering = step.answering;
    EXPECT_EQ(watch.Admit(Server("db1"), probe), step.expected);
    EXPECT_EQ(probes, step.probes);
  }
  EXPECT_FALSE(watch.IsDown(Server("db1")));
  EXPECT_EQ(watch.Admit(Server("db2"), probe), TServerAdmission::Up) << "others never held back";
  EXPECT_EQ(watch.Admit(Server("db2"), []() -> bool { throw std::runtime_error("x"); }),
            TServerAdmission::Up);
}

TEST(ServerWatchTest, WhileOneProbeRunsTheServerStaysDownAndATimeOutMeanwhileOutweighsIt) {
  Clock::time_point now{};
  TServerWatch watch(seconds(30), [&now] { return now; });
  watch.MarkDown(Server("db1"));
  now += seconds(30);
  std::promise<void> probing;
  std::promise<bool> answer;
  auto first = std::async(std::launch::async, [&] {
    return watch.Admit(Server("db1"), [&] {
      probing.set_value();
      return answer.get_future().get();
    });
  });
  probing.get_future().wait();
  int others = 0;
  EXPECT_EQ(watch.Admit(Server("db1"),
                        [&] {
                          ++others;
                          return true;
                        }),
            TServerAdmission::Down);
  EXPECT_EQ(others, 0) << "one probe at a time";
  // Another worker's call on the server timed out while the probe ran: the server stays down.
  watch.MarkDown(Server("db1"));
  answer.set_value(true);
  EXPECT_EQ(first.get(), TServerAdmission::Down);
  EXPECT_TRUE(watch.IsDown(Server("db1")));
  // A probe that raises found no answer.
  now += seconds(30);
  EXPECT_EQ(watch.Admit(Server("db1"), []() -> bool { throw std::runtime_error("refused"); }),
            TServerAdmission::Down);
}

}  // namespace
}  // namespace vx
