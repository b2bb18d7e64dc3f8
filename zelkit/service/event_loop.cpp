#include "zelkit/service/event_loop.h"

#include <boost/asio/post.hpp>
#include <future>

#include "zelkit/core/exception.h"

namespace zel {

TEventLoop::TEventLoop() = default;

TEventLoop::~TEventLoop() {
  if (InLoopThread()) {
    // Destroyed from one of its own handlers: nothing can be joined from here.
    io_.stop();
    if (thread_.joinable()) thread_.detach();
    return;
  }
  Stop();
}

void TEventLoop::Start() {
  std::lock_guard lock(startStop_);
  if (running_) return;
  io_.restart();
  work_.emplace(boost::asio::make_work_guard(io_));
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void TEventLoop::Stop() {
  std::lock_guard lock(startStop_);
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
  running_ = false;
}

bool TEventLoop::InLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

void TEventLoop::Run() {
  loopThread_ = std::this_thread::get_id();
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      // io_context::run leaves through an exception that escaped a handler; the context stays
      // usable and the next run() carries on with the handlers still queued.
      if (onException_) {
        try {
          onException_(e);
        } catch (...) {  // the handler of last resort must not end the loop
        }
      }
    } catch (...) {
      if (onException_) {
        try {
          onException_(Exception("unknown exception"));
        } catch (...) {
        }
      }
    }
  }
  loopThread_ = std::thread::id();
  running_ = false;
}

void TEventLoop::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

void TEventLoop::Invoke(const std::function<void()>& fn) {
  if (InLoopThread()) {
    fn();
    return;
  }
  if (!running_) throw Exception("The service's event loop is not running");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  boost::asio::post(io_, [&fn, done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

}  // namespace zel
