/*
 * Runs a one-thread HTTP responder on a loopback port. The constructor binds and listens, then
 * starts a thread that serves the requested number of connections one after another. Each ServeOne
 * reads one request until its headers and Content-Length body are in, stores the raw bytes under
 * mutex_, and writes a fixed 200 reply. The destructor shuts the socket down so that a pending
 * accept fails and the thread can be joined.
 */
#include "tests/support/raw_http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vxtest {

TRawHttpListener::TRawHttpListener(int connections, std::string answer)
    : answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0 from the zeroing above, so bind lets the system pick a free port, and
  // getsockname then reads it back into address.
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd_, connections) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, connections] {
    for (int i = 0; i < connections; ++i) ServeOne();
  });
}

TRawHttpListener::~TRawHttpListener() {
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

std::string TRawHttpListener::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> TRawHttpListener::Raw() const {
  std::lock_guard lock(mutex_);
  return raw_;
}

void TRawHttpListener::ServeOne() {
  const int client = accept(fd_, nullptr, nullptr);
  if (client < 0) return;
  std::string raw;
  char buffer[4096];
  size_t expected = std::string::npos;
  // expected stays npos until the blank line after the headers arrives; headers ending at index 96
  // with Content-Length: 5 give 96 + 4 + 5 = 105 bytes to read.
  while (raw.size() < expected) {
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
    const size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos && expected == std::string::npos) {
      const size_t at = raw.find("Content-Length: ");
      const size_t length = at < end ? std::stoul(raw.substr(at + 16)) : 0;
      expected = end + 4 + length;
    }
  }
  {
    std::lock_guard lock(mutex_);
    raw_.push_back(raw);
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" +
                            answer_;
  (void)!write(client, reply.data(), reply.size());
  close(client);
}

}  // namespace vxtest
