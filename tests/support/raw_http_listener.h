#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A plain-HTTP listener (no TLS) on loopback, for tests that must see what a client sends in
// clear, byte for byte, or that it sends nothing at all.
namespace vxtest {

// Accepts up to `connections` connections, one request each, keeps each request's raw bytes and
// answers 200 with `answer` as a text/plain body. Connections that never come are no fault: the
// destructor stops listening.
class TRawHttpListener {
 public:
  // Listens at once on a free port; raises std::runtime_error when it cannot.
  explicit TRawHttpListener(int connections = 1, std::string answer = "ok");
  ~TRawHttpListener();
  TRawHttpListener(const TRawHttpListener&) = delete;
  TRawHttpListener& operator=(const TRawHttpListener&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string Url() const;
  // The bytes of each request received so far, in order. Thread-safe.
  std::vector<std::string> Raw() const;

 private:
  void ServeOne();

  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> raw_;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace vxtest
