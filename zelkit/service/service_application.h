#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zelkit/service/event_loop.h"
#include "zelkit/service/service_watchdog.h"

// The service application: the process-level host that runs a service module under systemd.
namespace zel {

class TZelService;

// Control requests of the service manager.
enum class TServiceControl { kStop, kPause, kContinue };

// Sends a notification to the service manager (sd_notify: "READY=1", "STATUS=...",
// "STOPPING=1"). Does nothing outside systemd (no NOTIFY_SOCKET). Any thread.
void NotifyServiceManager(const std::string& state);

// Reads the logging keys again (zel::ReloadLogging) and says so at INFO: the file, the level, and
// at WARNING when the keys that choose the writer changed (a restart is needed for that). Any
// thread.
void ReopenLogs();

// Hosts service modules: the event loop, the service thread and the control requests.
//
// Threads: the thread that calls Run (main) receives the signals (SIGTERM and SIGINT stop, SIGUSR1
// pauses, SIGUSR2 continues, SIGHUP reloads) and forwards them as control requests, except the
// reload, which it runs itself; the service thread runs the module's ServiceStart, its execute
// loop (which handles the control requests) and ServiceStop; the event loop runs the module's
// timers and database work. Every signal received is logged at INFO.
class TServiceApplication {
 public:
  // Initialize must run first in main, before any other thread exists: it blocks the control
  // signals in the calling thread (so every thread started later inherits the mask and the
  // signals reach only the signal descriptor) and ignores SIGPIPE process-wide.
  static void Initialize();

  TServiceApplication();
  // Stops the event loop.
  ~TServiceApplication();
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }
  // The loop the modules' timers live on (running from construction on).
  TEventLoop& Loop() { return loop_; }

  // Runs `module` until it stops: ServiceStart on the service thread (then READY to systemd),
  // then `execute` (by default the module's execute loop), then the stop sequence. When systemd
  // watches the service (WatchdogSec=), WATCHDOG=1 is sent while the module makes progress
  // (TZelService::NotifyProgress) and while the event loop is free to run its timers. `execute`
  // returns the exit code; the default gives 1 when the module ended the service itself (a start
  // that could not build its client list) and 0 after a stop. Signals are received on the calling
  // thread (after Initialize); without Initialize only RequestControl reaches the module.
  int Run(TZelService& module, std::function<int()> execute = {});

  // What SIGHUP does, on the thread that receives the signals (ReopenLogs when none is set).
  // Set before Run.
  void SetReloadHandler(std::function<void()> handler) { reload_ = std::move(handler); }

  // Queues a control request for the running module, as a signal does. A stop also marks the
  // module at once (RequestStop), so work in progress on the loop can see it. Any thread.
  void RequestControl(TServiceControl control);
  // Service thread: handles the queued control requests, waiting up to `milliseconds` for one
  // when none is queued.
  void PumpControl(int milliseconds);

 private:
  void HandleControl(TServiceControl control);
  void Wake();

  std::string title_;
  std::function<void()> reload_;
  // Fed by the module's progress and by the loop while it is free (WatchdogSec=); declared before
  // the loop, so that it outlives everything the loop runs.
  TServiceWatchdog watchdog_;
  TEventLoop loop_;
  TZelService* module_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TServiceControl> queue_;  // GUARDED_BY(mutex_)
  bool serviceDone_ = false;           // GUARDED_BY(mutex_)
  int doneFd_ = -1;                    // eventfd: the service thread has finished
};

}  // namespace zel
