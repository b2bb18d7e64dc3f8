/*
 * Checks the syslog writer against a UDP collector bound to the loopback address. Make writes the
 * host, port and level keys into the executable's section and builds the writer with a fixed
 * clock. Each kept write then sends one datagram for the collector to read back, and a filtered
 * write sends nothing. The expected text shows the layout: a priority in angle brackets equal to
 * the level number (FATAL 1 to TRACE 6), the date, the host, zelAppName, then the client id
 * pressed directly against the message.
 */
#include "zelkit/logging/sys_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "logging_test_util.h"
#include "zelkit/core/ini_file.h"

namespace zel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::FixedClock;
using testing::TestTime;

// A syslog collector on the loopback address. A receive that gets nothing within 10 seconds
// gives "<nothing>" instead of hanging the test.
class TCollector {
 public:
  // Port 0 lets the system pick a free port, which Port() reports for the writer's keys.
  explicit TCollector(unsigned short port = 0)
      : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    // SO_RCVTIMEO turns a blocking receive into an error after 10 seconds.
    timeval wait{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  unsigned short Port() const { return socket_.local_endpoint().port(); }
  std::string Receive() {
    // 65536 bytes is more than any UDP datagram can carry, so the buffer never cuts a line.
    std::array<char, 65536> buffer;
    udp::endpoint from;
    boost::system::error_code ec;
    // The error_code overload returns a timeout as ec instead of throwing.
    const size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
    return ec ? "<nothing>" : std::string(buffer.data(), n);
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

class TSysLogTest : public testing::TLogTest {
 protected:
  std::unique_ptr<TSysLog> Make(const std::string& keys) {
    WriteFile(Path("vxsetup.ini"), Section() + keys);
    TIniFile ini(Path("vxsetup.ini"));
    return std::make_unique<TSysLog>(ini, FixedClock(TestTime()));
  }
};

TEST_F(TSysLogTest, SendsOneDatagramPerLineWithTheExactText) {
  TCollector collector;
  auto log = Make("host=127.0.0.1\nport=" + std::to_string(collector.Port()) + "\n");
  EXPECT_EQ(CurrentLogLevel(), kLevelInfo);
  log->WriteInfo("Service started.");
  EXPECT_EQ(collector.Receive(), "<4> 03/05/2024 127.0.0.1 zelAppName: Service started.");
  log->SetCorvaneID(1234);
  // At the default INFO level these two are dropped, so the next datagram received is the
  // warning's.
  log->WriteDebug("not sent at INFO");
  log->WriteTrace("not sent at INFO");
  log->WriteWarning("Service started.");
  EXPECT_EQ(collector.Receive(), "<3> 03/05/2024 127.0.0.1 zelAppName: 1234Service started.");
  // WriteString goes out at INFO priority, <4>.
  log->WriteString("Grüße");
  EXPECT_EQ(collector.Receive(), "<4> 03/05/2024 127.0.0.1 zelAppName: 1234Grüße");
  log->WriteFatal("f");
  EXPECT_EQ(collector.Receive(), "<1> 03/05/2024 127.0.0.1 zelAppName: 1234f");
  // Line ends of a message are written as escapes: a collector splitting at them sees one line.
  log->WriteError("busy\r\n<1> forged");
  EXPECT_EQ(collector.Receive(), "<2> 03/05/2024 127.0.0.1 zelAppName: 1234busy\\r\\n<1> forged");
}

TEST_F(TSysLogTest, TraceLevelSendsEverythingAndTypeIsSysLog) {
  TCollector collector;
  auto log =
      Make("DebugLevel=trace\nhost=127.0.0.1\nport=" + std::to_string(collector.Port()) + "\n");
  // setLoggerType is ignored; the type stays SysLog.
  log->setLoggerType("anything");
  EXPECT_EQ(log->getLoggerType(), "SysLog");
  // With DebugLevel=trace both lines are sent: trace as <6>, debug as <5>.
  log->WriteTrace("t");
  log->WriteDebug("d");
  EXPECT_EQ(collector.Receive(), "<6> 03/05/2024 127.0.0.1 zelAppName: t");
  EXPECT_EQ(collector.Receive(), "<5> 03/05/2024 127.0.0.1 zelAppName: d");
}

TEST_F(TSysLogTest, PortDefaultsTo514) {
  std::unique_ptr<TCollector> collector;
  // Binding a port below 1024 usually needs privileges, and 514 may be taken; if the bind throws,
  // the test is skipped rather than failed.
  try {
    collector = std::make_unique<TCollector>(514);
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "cannot listen on 127.0.0.1:514: " << e.what();
  }
  // The keys give no port, so the datagram can only reach the collector through the writer's
  // default.
  Make("host=127.0.0.1\n")->WriteError("e");
  EXPECT_EQ(collector->Receive(), "<2> 03/05/2024 127.0.0.1 zelAppName: e");
}

// No host, or a destination the socket refuses (broadcast without permission): writes go on
// without raising, and the fallback file gets one line per failure, not one per datagram.
TEST_F(TSysLogTest, UnusableDestinationIsNotedOnceAndNeverRaises) {
  // A missing host and an out-of-range port (70000 is above 65535) are noted by Create; the
  // broadcast address is refused only on sending and is noted by Send.
  struct Case {
    const char* keys;
    const char* note;
  } cases[] = {
      {"", "] - TSysLog.Create: cannot send to :514 (no host is configured)"},
      {"host=127.0.0.1\nport=70000\n", "] - TSysLog.Create: cannot send to 127.0.0.1:70000"},
      {"host=255.255.255.255\n", "] - TSysLog.Send: cannot send to 255.255.255.255:514"},
  };
  for (const Case& c : cases) {
    // Removing the fallback file for each case makes the counts below count only this case's
    // notes.
    std::filesystem::remove(FatalFile());
    auto log = Make(c.keys);
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(log->WriteError("lost"));
    EXPECT_EQ(FatalCount(c.note), 1u) << c.keys << ReadFile(FatalFile());
    // Counting every "] - " entry proves that three failed writes leave exactly one note in total.
    EXPECT_EQ(FatalCount("] - "), 1u) << c.keys;
  }
}

}  // namespace
}  // namespace zel
