#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The service's event loop: the one thread that owns every timer of a service (the delayed start,
// the core timer, the reconnect waits) and runs their handlers one at a time.
namespace zel {

// One thread running a Boost.Asio io_context. Handlers run one after the other, so work posted
// from another thread never overlaps a running handler (a tick, a start, a reconnect attempt).
//
// An exception that escapes a handler run by the loop (a timer handler or a Post) goes to the
// unhandled-exception handler on the loop thread, and the loop keeps running. Invoke passes the
// exception of its function back to its caller instead.
class TEventLoop {
 public:
  using TExceptionHandler = std::function<void(const std::exception&)>;

  TEventLoop();
  // Stops the loop and joins its thread.
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Starts the loop thread. Idempotent.
  void Start();
  // Ends the loop once the running handler returns (handlers still queued are dropped) and joins
  // its thread. Idempotent. Must not be called on the loop thread.
  void Stop();
  // True while the loop thread runs.
  bool Running() const { return running_.load(); }

  // The io_context the loop's timers are made on.
  boost::asio::io_context& Context() { return io_; }
  // True on the loop thread.
  bool InLoopThread() const;

  // Queues `fn` to run on the loop thread. Any thread.
  void Post(std::function<void()> fn);
  // Runs `fn` on the loop thread and waits for it to return (after the running handler, if any);
  // runs it at once when called on the loop thread. Rethrows what `fn` raised. Raises
  // zel::Exception when the loop is not running. Any thread.
  void Invoke(const std::function<void()>& fn);

  // The handler of exceptions that escape a handler; runs on the loop thread. A handler that
  // raises itself is ignored. Set before Start.
  void SetExceptionHandler(TExceptionHandler handler) { onException_ = std::move(handler); }

 private:
  void Run();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> loopThread_{};
  TExceptionHandler onException_;
  std::mutex startStop_;  // serialises Start and Stop
};

}  // namespace zel
