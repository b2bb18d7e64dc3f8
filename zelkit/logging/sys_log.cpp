/*
 * Sends each line of the syslog writer to a collector as one UDP datagram. The constructor reads
 * the level, host and port, resolves the host once and opens a socket held in a Udp. If any step
 * fails, udp_ stays null and WriteLevel drops every line. WriteLevel filters by the process-wide
 * level, then builds and sends the datagram under mutex_. A send failure is noted in the fallback
 * file once, until a send succeeds again.
 */
#include "zelkit/logging/sys_log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zelkit/core/ini_file.h"
#include "zelkit/core/process.h"
#include "zelkit/logging/log_client.h"
#include "zelkit/logging/log_masking.h"

namespace zel {

namespace asio = boost::asio;
using asio::ip::udp;

// The socket is declared after io, so it is built after it and destroyed before it.
struct TSysLog::Udp {
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint destination;
};

TSysLog::TSysLog(const TIniFile& ini, TLogClock clock) : clock_(std::move(clock)) {
  const std::string section = ExeFileName();
  debugLevel_ = ReadDebugLevel(ini);
  SetCurrentLogLevel(debugLevel_);
  host_ = ini.ReadString(section, "host", "");
  port_ = ini.ReadInteger(section, "port", 514);
  try {
    if (host_.empty()) throw std::runtime_error("no host is configured");
    // A port of 0 or 70000 is refused here, before any lookup, and leaves udp_ null.
    if (port_ <= 0 || port_ > 65535) throw std::runtime_error("invalid port");
    auto udp = std::make_unique<Udp>();
    udp::resolver resolver(udp->io);
    const auto results = resolver.resolve(host_, std::to_string(port_));
    // An IPv4 address is preferred; the collector of a host name is usually listening there.
    udp->destination = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        udp->destination = entry.endpoint();
        break;
      }
    }
    udp->socket.open(udp->destination.protocol());
    // udp_ is set only once the socket is open, so any failure above leaves it null.
    udp_ = std::move(udp);
  } catch (const std::exception& e) {
    WriteLoggerFatalError("TSysLog.Create: cannot send to " + host_ + ":" + std::to_string(port_) +
                          " (" + e.what() + "); syslog lines are dropped");
  }
}

TSysLog::~TSysLog() = default;

void TSysLog::ClearCorvaneID() {
  std::lock_guard lock(mutex_);
  corvaneID_.clear();
}

std::string TSysLog::getLoggerType() {
  std::lock_guard lock(mutex_);
  return loggerType_;
}

void TSysLog::setLoggerType(const std::string&) {
  std::lock_guard lock(mutex_);
  loggerType_ = "SysLog";
}

void TSysLog::SetCorvaneID(int n) {
  if (SetThreadLogClient(n)) return;
  std::lock_guard lock(mutex_);
  corvaneID_ = std::to_string(n);
}

void TSysLog::WriteLevel(int level, const std::string& text) {
  // A smaller number is more severe: with the current level at 4, a line of level 5 is dropped.
  if (CurrentLogLevel() < level) return;
  try {
    std::lock_guard lock(mutex_);
    if (!udp_) return;
    const std::string datagram =
        "<" + std::to_string(level) + "> " + FormatDateTime("mm/dd/yyyy", LogClockNow(clock_)) +
        " " + host_ + " " + "zelAppName: " + ThreadLogClientField(corvaneID_) + OneLine(text);
    boost::system::error_code ec;
    udp_->socket.send_to(asio::buffer(datagram), udp_->destination, 0, ec);
    if (!ec) {
      // A success re-arms the note, so the next failure is written to the fallback file again.
      failureNoted_ = false;
    } else if (!failureNoted_) {
      failureNoted_ = true;
      WriteLoggerFatalError("TSysLog.Send: cannot send to " + host_ + ":" + std::to_string(port_) +
                            " (" + ec.message() + "); syslog lines are dropped");
    }
  } catch (...) {
    // Out of memory while formatting: the datagram is dropped, the caller goes on.
  }
}

}  // namespace zel
