// A tick that hangs, under the real program watched by systemd's watchdog (NOTIFY_SOCKET and
// WATCHDOG_USEC as systemd passes them): here the vendor holds an order post for several times
// the watchdog's interval. While the tick hangs the program tells systemd nothing (so systemd
// would restart a service hung past WatchdogSec); once the tick moves on, WATCHDOG=1 comes again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/message_road.h"
#include "tests/faults/wait_for.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::WaitFor;
using Clock = std::chrono::steady_clock;

// systemd's WatchdogSec as the program sees it, and how long the vendor holds the post.
constexpr double kWatchdogSeconds = 0.6;
constexpr int kHeldMs = 3000;

// The WATCHDOG=1 notifications a NOTIFY_SOCKET receives, each with the time it arrived.
class TWatchdogListener {
 public:
  explicit TWatchdogListener(const std::string& path) : fd_(vxtest::app::BoundNotifySocket(path)) {
    const timeval wait{0, 50000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] {
      while (!done_ && fd_ >= 0) {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0 &&
            std::string(buffer, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos) {
          std::lock_guard lock(mutex_);
          fed_.push_back(Clock::now());
        }
      }
    });
  }
  ~TWatchdogListener() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Bound() const { return fd_ >= 0; }
  // The notifications that arrived from `from` to `to`.
  int Between(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& at : fed_) n += at >= from && at <= to ? 1 : 0;
    return n;
  }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> fed_;  // guarded by mutex_
  std::thread thread_;
};

TEST(HungTickWatchdogTest, TheWatchdogGoesQuietWhileATickHangsAndIsToldAgainAfter) {
  if (const std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TMessageRoad road(Engine::Firebird);
  const TPractice& practice = road.AddPractice(Engine::Firebird);
  TMessageRoad::Queue(practice, 1, "HOME_PHONE", practice.Phone(1));
  road.Sim().AddFault(
      {{"endpoint", "vendor:VT:New"}, {"kind", "delay"}, {"delay_ms", kHeldMs}, {"times", 1}});

  const std::string socketPath = (road.Binary().Dir().path() / "notify.sock").string();
  TWatchdogListener watchdog(socketPath);
  ASSERT_TRUE(watchdog.Bound());
  const auto started = Clock::now();
  const pid_t pid = road.Binary().Spawn(
      {"--delay-start", "0", "--tick-interval", "200", "--vendor-timeout", "30000"},
      {"NOTIFY_SOCKET=" + socketPath,
       "WATCHDOG_USEC=" + std::to_string(static_cast<int>(kWatchdogSeconds * 1e6))});

  const std::string posting = "PostMessage: Attempting to post";
  ASSERT_TRUE(WaitFor([&] { return road.Binary().CountLines("DEBUG", posting) > 0; }, 60))
      << road.Binary().StandardError();
  const auto held = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] { return TMessageRoad::Record(practice, "MSGCTR_ARCHIVE", 1).substr(0, 2) == "1|"; },
      60));
  const auto answered = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto after = Clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(road.Binary().Wait(pid), 0) << road.Binary().StandardError();

  EXPECT_GT(watchdog.Between(started, held), 0) << "told while the service moved on";
  // The post went out just before `held` was seen and is answered kHeldMs after it went out:
  // the margins keep the notifications of the moments around it out.
  EXPECT_GE(std::chrono::duration<double>(answered - held).count(), kHeldMs / 1000.0 - 1.0);
  EXPECT_EQ(watchdog.Between(held + std::chrono::milliseconds(500),
                             held + std::chrono::milliseconds(kHeldMs - 1000)),
            0)
      << "nothing told while the tick hangs on the post";
  EXPECT_GE(watchdog.Between(answered, after), 2) << "told again once the tick moved on";
}

}  // namespace
}  // namespace vx
