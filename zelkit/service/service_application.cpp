/*
 * Hosts a service module under systemd with two threads and the event loop. Run starts the module
 * on a service thread, while the calling thread polls a signalfd and an eventfd and turns signals
 * into control requests. Those requests pass through a mutex-guarded queue to PumpControl on the
 * service thread; SIGHUP is instead handled at once on the signal thread. When the watchdog is
 * enabled, a timer on the loop feeds it at half its interval. The service thread's final eventfd
 * write wakes the poll so Run can join and return the exit code.
 */
#include "zelkit/service/service_application.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>

#include "zelkit/logging/log_level.h"
#include "zelkit/logging/zel_log_file.h"
#include "zelkit/service/service_timer.h"
#include "zelkit/service/zel_service.h"

namespace zel {
namespace {

// One list serves both the mask that Initialize blocks and the set the signalfd reads, so the two
// cannot differ.
constexpr int kControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP};

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kControlSignals) sigaddset(&set, signal);
  return set;
}

// True when the calling thread has every control signal blocked (Initialize ran).
bool ControlSignalsBlocked() {
  sigset_t current;
  // SIG_SETMASK with a null new set only reads the current mask; a failure reads as not blocked,
  // so Run then makes no signalfd.
  if (pthread_sigmask(SIG_SETMASK, nullptr, &current) != 0) return false;
  for (int signal : kControlSignals) {
    // sigismember gives -1 on error, which also counts as not blocked.
    if (sigismember(&current, signal) != 1) return false;
  }
  return true;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

void NotifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

void ReopenLogs() {
  const TLogReload reload = ReloadLogging();
  ZelLogFile().WriteInfo("Log reopened: logging keys read again from " + reload.file +
                         " (DebugLevel " + LevelName(reload.level) + ")");
  if (reload.writerKeysChanged) {
    ZelLogFile().WriteWarning("The keys choosing the log writer changed in " + reload.file +
                              "; the service keeps its writer until it is restarted");
  }
}

void TServiceApplication::Initialize() {
  // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = ControlSignalSet();
  // The signals must stay blocked for the signalfd to receive them instead of their default
  // action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Starting the loop here lets modules create their timers before Run is called.
TServiceApplication::TServiceApplication() { loop_.Start(); }

TServiceApplication::~TServiceApplication() {
  loop_.Stop();
  if (doneFd_ >= 0) ::close(doneFd_);
}

void TServiceApplication::Wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void TServiceApplication::RequestControl(TServiceControl control) {
  TZelService* module = module_;
  // The module is marked on the caller's thread before queueing; STOPPING=1 is sent only when
  // RequestStop returns true.
  if (control == TServiceControl::kStop && module != nullptr && module->RequestStop()) {
    NotifyServiceManager("STOPPING=1");
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(control);
  }
  changed_.notify_all();
}

void TServiceApplication::PumpControl(int milliseconds) {
  std::deque<TServiceControl> pending;
  {
    std::unique_lock lock(mutex_);
    // A zero or negative wait only drains the queue; the wait also ends once the module has
    // terminated.
    if (queue_.empty() && milliseconds > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] {
        return !queue_.empty() || (module_ != nullptr && module_->Terminated());
      });
    }
    // Swapping lets handlers run without the mutex, so RequestControl never blocks behind them and
    // new requests wait for the next call.
    pending.swap(queue_);
  }
  for (TServiceControl control : pending) HandleControl(control);
}

void TServiceApplication::HandleControl(TServiceControl control) {
  // Requests drained before a module is set are dropped.
  if (module_ == nullptr) return;
  switch (control) {
    case TServiceControl::kStop: {
      bool stopped = false;
      module_->ServiceStop(stopped);
      break;
    }
    case TServiceControl::kPause:
      module_->Pause();
      break;
    case TServiceControl::kContinue:
      module_->Continue();
      break;
  }
}

int TServiceApplication::Run(TZelService& module, std::function<int()> execute) {
  module_ = &module;
  // The watchdog is fed by the module's progress, and by the loop whenever it is free (between
  // ticks, during the delayed start and the reconnect waits): a loop held by work that hangs feeds
  // it no more.
  module.SetHostLink({[this] { Wake(); },
                      [](const std::string& status) { NotifyServiceManager("STATUS=" + status); },
                      [this] { watchdog_.Feed(); }});
  std::unique_ptr<TServiceTimer> feeder;
  if (watchdog_.Enabled()) {
    // The timer is made on the loop thread, which owns it; a 30 s watchdog interval gives 15000
    // ms, and any interval under 2 ms gives the 1 ms minimum.
    loop_.Invoke([&] {
      feeder = std::make_unique<TServiceTimer>(loop_);
      feeder->OnTimer = [this] { watchdog_.Feed(); };
      const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_.Interval());
      feeder->SetInterval(std::max<int>(1, static_cast<int>(half.count() / 2)));
      feeder->SetEnabled(true);
    });
  }
  // If eventfd fails this is -1, which poll ignores; the one-second poll timeout still lets the
  // loop see serviceDone_.
  doneFd_ = ::eventfd(0, EFD_CLOEXEC);

  int exitCode = 0;
  std::thread serviceThread([&] {
    try {
      bool started = true;
      module.ServiceStart(started);
      // The delayed start is armed (or the start has run): systemd may consider the service up.
      NotifyServiceManager("READY=1");
      if (execute) {
        exitCode = execute();
      } else {
        module.ServiceExecute([this](int milliseconds) { PumpControl(milliseconds); });
        // 1 when the module ended the service itself.
        exitCode = module.SelfTerminated() ? 1 : 0;
      }
    } catch (const std::exception& e) {
      ZelLogFile().WriteFatal(std::string("Service thread: ") + e.what());
      exitCode = 1;
    }
    try {
      // ServiceStop runs even when the start or execute step raised.
      bool stopped = false;
      module.ServiceStop(stopped);
    } catch (const std::exception& e) {
      ZelLogFile().WriteFatal(std::string("Service thread: ") + e.what());
      exitCode = 1;
    }
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex before the eventfd write, so the loop's check sees it once woken.
      serviceDone_ = true;
    }
    const uint64_t one = 1;
    if (doneFd_ >= 0) (void)!::write(doneFd_, &one, sizeof one);
  });

  // This thread receives the control signals while the service thread runs.
  int signalFd = -1;
  // Without Initialize the signals keep their default action and only the done descriptor is
  // polled.
  if (ControlSignalsBlocked()) {
    const sigset_t set = ControlSignalSet();
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (serviceDone_) break;
    }
    pollfd fds[2] = {{doneFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = ::poll(fds, signalFd >= 0 ? 2 : 1, 1000);
    // A timeout or an interrupted poll goes back to the serviceDone_ check.
    if (ready <= 0) continue;
    if (signalFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      // The descriptor is non-blocking, so this drains every pending signal and stops when read
      // fails.
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        ZelLogFile().WriteInfo(std::string("Control request: ") + SignalName(signal));
        if (signal == SIGHUP) {
          // Not a control of the module: the logs are this process's, and a reload must not
          // wait behind a tick.
          try {
            if (reload_) {
              reload_();
            } else {
              ReopenLogs();
            }
          } catch (const std::exception& e) {
            ZelLogFile().WriteError(std::string("Reload failed: ") + e.what());
          }
        } else if (signal == SIGUSR1) {
          RequestControl(TServiceControl::kPause);
        } else if (signal == SIGUSR2) {
          RequestControl(TServiceControl::kContinue);
        } else {
          // SIGTERM and SIGINT.
          RequestControl(TServiceControl::kStop);
        }
      }
    }
  }
  // exitCode is read only after the join, so the service thread has finished writing it.
  serviceThread.join();
  if (signalFd >= 0) ::close(signalFd);
  // The timer is destroyed on the loop thread while the loop still runs and before its captured
  // this can outlive Run.
  if (feeder) loop_.Invoke([&] { feeder.reset(); });
  return exitCode;
}

}  // namespace zel
