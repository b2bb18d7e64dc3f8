// How database sessions protect their traffic (ConnectParams::tls): TLS on MariaDB sessions (a
// private server with a certificate of the test's own CA, the test server without TLS), wire
// encryption on Firebird sessions, and no password in clear to a server that asks for it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/private_servers.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/driver/firebird_driver.h"

namespace {

namespace fs = std::filesystem;
namespace drv = zel::driver;
using drv::TlsMode;
using vxtest::Engine;

// The first column of the first row of `sql`, as text.
std::string Scalar(drv::IConnection& connection, const std::string& sql) {
  // Prepares and runs the query without a transaction, then reads only the first row; a query with
  // no rows gives an empty string.
  auto statement = connection.Prepare(sql);
  statement->Execute(nullptr, {});
  if (!statement->Fetch()) return {};
  // Reads the last column, not literally the first: for a one-column SELECT these are the same,
  // and for a SHOW STATUS row it is the Value beside Variable_name.
  return statement->Get(statement->Columns().size() - 1).AsString();
}

// The cipher of a MariaDB session as the server sees it ("" without TLS).
std::string ServerCipher(drv::IConnection& connection) {
  // Without TLS the server still returns the Ssl_cipher row, with an empty value, so an empty
  // result means a plain session rather than a missing row.
  return Scalar(connection, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
}

// Whether the Firebird server sees the session's wire encrypted ("TRUE" / "FALSE").
std::string WireEncrypted(drv::IConnection& connection) {
  // RDB$DATABASE has exactly one row, so this gives one value for the current attachment.
  return Scalar(connection, "SELECT RDB$GET_CONTEXT('SYSTEM', 'WIRE_ENCRYPTED') FROM RDB$DATABASE");
}

// Copies the host, port and credentials of a server and names the MySQL provider; TLS settings
// stay at their defaults for the caller to set.
drv::ConnectParams MariaDbParams(const vxtest::ServerSettings& server) {
  drv::ConnectParams p;
  p.provider = std::string(drv::kProviderMySQL);
  p.server = server.host;
  p.port = server.port;
  p.user = server.user;
  p.password = server.password;
  return p;
}

// What a connection attempt gave: the session's protection as the server reports it, or the
// error that refused it.
struct Outcome {
  // True only once OpenConnection returned; a failing probe query after that is not caught as a
  // refusal.
  bool connected = false;
  std::string encryption;  // Ssl_cipher / WIRE_ENCRYPTED
  std::string error;
};

// Only DriverError is turned into a refusal; any other exception leaves this function and fails
// the test. The connection is closed when `connection` leaves the try block.
Outcome Attempt(const drv::ConnectParams& params, std::string (*probe)(drv::IConnection&)) {
  Outcome outcome;
  try {
    auto connection = drv::OpenConnection(params);
    outcome.connected = true;
    outcome.encryption = probe(*connection);
  } catch (const drv::DriverError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// ---- MariaDB with TLS
// ----------------------------------------------------------------------------

class MariaDbTlsTest : public testing::Test {
 protected:
  // Builds the server, its CA and a second unrelated CA once for the whole suite. When no private
  // server can be started the pointers stay null, and SetUp skips every test, so no test reaches
  // them.
  static void SetUpTestSuite() {
    if (!vxtest::PrivateServerUnavailable(Engine::MariaDB).empty()) return;
    folder_ = new vxtest::TempDir();
    server_ = new vxtest::PrivateTlsMariaDb(folder_->path());
    stranger_ = new vxtest::TestCertificateAuthority(folder_->path() / "stranger");
  }
  // Deletes in reverse order of creation, so the folder outlives the server and CA that were given
  // paths inside it; nulling the pointers keeps a later suite setup from seeing stale ones.
  static void TearDownTestSuite() {
    delete stranger_;
    delete server_;
    delete folder_;
    stranger_ = nullptr;
    server_ = nullptr;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = vxtest::PrivateServerUnavailable(Engine::MariaDB); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  // Which CA file goes into the TLS settings: none, the one that issued the server's certificate,
  // or the unrelated one.
  enum class CA { None, Servers, Stranger };
  struct Case {
    const char* name;
    TlsMode mode;
    CA ca;
    // Whether OpenConnection is expected to return; when it does not, `encrypted` is ignored and
    // `refusal` is searched for in the error.
    bool connects;
    bool encrypted;
    // An empty refusal would match any error text, so it is only meaningful when `connects` is
    // false.
    const char* refusal;  // part of the error when refused
  };

  // Each call builds fresh parameters from the server's current settings, so a certificate served
  // by an earlier step applies to the next attempt.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    drv::ConnectParams p = MariaDbParams(server_->Server().Settings());
    p.tls.mode = c.mode;
    if (c.ca == CA::Servers) p.tls.caFile = server_->Authority().CAFile();
    if (c.ca == CA::Stranger) p.tls.caFile = stranger_->CAFile();
    const Outcome outcome = Attempt(p, ServerCipher);
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    if (c.connects) {
      // A connected session counts as encrypted when the server reports any cipher at all; the
      // cipher's name is not checked.
      EXPECT_EQ(!outcome.encryption.empty(), c.encrypted) << "Ssl_cipher: " << outcome.encryption;
    } else {
      EXPECT_NE(outcome.error.find(c.refusal), std::string::npos) << outcome.error;
    }
  }

  static vxtest::TempDir* folder_;
  static vxtest::PrivateTlsMariaDb* server_;
  static vxtest::TestCertificateAuthority* stranger_;
};

vxtest::TempDir* MariaDbTlsTest::folder_ = nullptr;
vxtest::PrivateTlsMariaDb* MariaDbTlsTest::server_ = nullptr;
vxtest::TestCertificateAuthority* MariaDbTlsTest::stranger_ = nullptr;

TEST_F(MariaDbTlsTest, EachModeAgainstAServerWhoseCertificateNamesTheHost) {
  const Case cases[] = {
      {"off stays plain", TlsMode::Off, CA::None, true, false, ""},
      {"preferred takes the TLS offered", TlsMode::Preferred, CA::None, true, true, ""},
      {"required is encrypted", TlsMode::Required, CA::None, true, true, ""},
      {"verify-full with the server's CA", TlsMode::VerifyFull, CA::Servers, true, true, ""},
      {"verify-full does not trust a private CA by itself", TlsMode::VerifyFull, CA::None, false,
       false, "certificate"},
      {"verify-full with another CA", TlsMode::VerifyFull, CA::Stranger, false, false,
       "certificate"},
  };
  // Every case runs even after a failure; SCOPED_TRACE names the case in the failure message.
  for (const Case& c : cases) Check(c);
}

TEST_F(MariaDbTlsTest, OnlyVerifyFullRefusesACertificateForAnotherHost) {
  // The server now presents a certificate from its own CA that names only another host, so only a
  // check of the host name can tell it apart from the right one.
  server_->Serve(server_->Authority().Issue("elsewhere", {"db.example.test"}));
  const Case cases[] = {
      {"required does not check the name", TlsMode::Required, CA::Servers, true, true, ""},
      {"verify-full refuses the wrong host", TlsMode::VerifyFull, CA::Servers, false, false,
       "certificate"},
  };
  for (const Case& c : cases) Check(c);
  // Serves a certificate naming the loopback address and localhost again, so this check and any
  // later test in the suite see a matching name.
  server_->Serve(server_->Authority().Issue("loopback-again", {"127.0.0.1", "localhost"}));
  Check({"the right name again", TlsMode::VerifyFull, CA::Servers, true, true, ""});
}

// The MariaDB test server offers no TLS.
TEST(MariaDbPlainServerTest, PreferredFallsBackWhileRequiredAndVerifyFullRefuse) {
  // The shared test server; an empty result means it is not configured and the test is skipped.
  const auto server = vxtest::MariaDbServer();
  if (!server) GTEST_SKIP() << vxtest::Unavailable(Engine::MariaDB);
  // With no TLS offered, Preferred must fall back to a plain session, and the two strict modes
  // must refuse with a message that contains the given text.
  const struct {
    TlsMode mode;
    bool connects;
    const char* refusal;
  } cases[] = {
      {TlsMode::Preferred, true, ""},
      {TlsMode::Required, false, "offers no TLS"},
      {TlsMode::VerifyFull, false, "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(drv::TlsModeName(c.mode)));
    drv::ConnectParams p = MariaDbParams(*server);
    p.tls.mode = c.mode;
    const Outcome outcome = Attempt(p, ServerCipher);
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    if (c.connects) {
      // A fallback session must report no cipher, showing the connection really is plain.
      EXPECT_EQ(outcome.encryption, "");
    } else {
      EXPECT_NE(outcome.error.find(c.refusal), std::string::npos) << outcome.error;
    }
  }
}

// ---- a server that asks for the password in clear -----------------------------------------------

// A fake MariaDB server on loopback, without TLS, that asks the client for the clear-text
// password: in its greeting, or by switching the method after the client's first answer. It
// keeps every byte it receives.
class ClearTextAskingServer {
 public:
  // InGreeting names the clear-text method in the greeting itself; BySwitching first names another
  // method and asks for the switch after the client's first reply.
  enum class Ask { InGreeting, BySwitching };

  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname reads the
  // chosen port back. The thread starts last, once listener_ and port_ are set, because Serve uses
  // both.
  explicit ClearTextAskingServer(Ask ask) : ask_(ask) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing the listener, so the server thread never polls a closed descriptor; after
  // Received() the thread is no longer joinable and the join is skipped.
  ~ClearTextAskingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // The port is fixed in the constructor, so a client can connect as soon as the object exists.
  int Port() const { return port_; }
  // Everything the client sent, once the client has given up (call after the attempt).
  std::string Received() {
    // Setting stop_ ends the server's last read loop after its current poll, at most about two
    // seconds; the join then makes received_ safe to read from this thread.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Frames a payload as three little-endian length bytes and a sequence byte; a payload of 300
  // bytes gives the header 2c 01 00 followed by the sequence.
  static std::string Packet(uint8_t sequence, const std::string& payload) {
    std::string p;
    p += static_cast<char>(payload.size() & 0xff);
    p += static_cast<char>((payload.size() >> 8) & 0xff);
    p += static_cast<char>((payload.size() >> 16) & 0xff);
    p += static_cast<char>(sequence);
    return p + payload;
  }

  // The capability word is split: its low two bytes follow the first part of the scramble, and its
  // high two bytes follow the status.
  std::string Greeting() const {
    // Protocol 41, secure connection, plugin authentication; no CLIENT_SSL.
    const uint32_t capabilities =
        0x0001 | 0x0004 | 0x0008 | 0x0200 | 0x2000 | 0x8000 | 0x20000 | 0x80000;
    std::string g;
    g += '\x0a';
    g += std::string("5.5.5-10.11.0-fake") + '\0';
    g += std::string("\x01\x00\x00\x00", 4);  // connection id
    g += "abcdefgh";                          // scramble, first part
    g += '\0';
    g += static_cast<char>(capabilities & 0xff);
    g += static_cast<char>((capabilities >> 8) & 0xff);
    g += '\x2d';                      // utf8mb4
    g += std::string("\x02\x00", 2);  // status: autocommit
    g += static_cast<char>((capabilities >> 16) & 0xff);
    g += static_cast<char>((capabilities >> 24) & 0xff);
    g += '\x15';  // scramble length 21
    g += std::string(10, '\0');
    g += std::string("ijklmnopqrst") + '\0';  // scramble, second part
    // Only this plugin name differs between the two ways of asking; the rest of the greeting is
    // the same for both.
    g += std::string(ask_ == Ask::InGreeting ? "mysql_clear_password" : "mysql_native_password") +
         '\0';
    return g;
  }

  // Reads what arrives within a moment into received_; false when the client closed.
  bool ReadSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error counts as nothing arriving yet, not as a close, so callers go on
    // waiting.
    if (::poll(&p, 1, 2000) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A return of 0 (orderly close) or below (error) both mean the client is gone.
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Serves one client only; the listener's backlog of 1 and the single accept match the test's one
  // connection per server.
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms poll lets the loop notice stop_ when no client ever connects; any non-zero poll
    // result ends the wait and goes on to accept.
    while (!stop_ && ::poll(&p, 1, 100) == 0) {
    }
    // Stopped before a client came: nothing is accepted and received_ stays empty.
    if (stop_) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the test
    // process.
    const std::string greeting = Packet(0, Greeting());
    ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    // The switch is only sent once the client has answered the greeting or at least not closed
    // within two seconds; a client that closed gets no switch request.
    if (ReadSome(fd) && ask_ == Ask::BySwitching) {
      const std::string switchRequest =
          Packet(2, std::string("\xfe", 1) + "mysql_clear_password" + '\0');
      ::send(fd, switchRequest.data(), switchRequest.size(), MSG_NOSIGNAL);
      // Collects the client's answer to the switch; whether it holds the password is what the test
      // checks.
      ReadSome(fd);
    }
    // Then the login fails, whatever the client sent.
    const std::string denied = Packet(4, std::string("\xff\x15\x04#28000", 9) + "denied");
    ::send(fd, denied.data(), denied.size(), MSG_NOSIGNAL);
    // Keeps reading until the client closes or stop_ is set, so anything the client sends after
    // being refused is still recorded.
    while (!stop_ && ReadSome(fd)) {
    }
    ::close(fd);
  }

  Ask ask_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::string received_;  // written by the server thread until it is joined
  std::thread thread_;
};

// Every pairing of how the password is asked for with each TLS mode runs against a new server,
// because each server accepts only one client.
TEST(MariaDbClearTextTest, TheMasterPasswordNeverLeavesInClearOverAPlainSession) {
  // A distinctive string, so a search through the raw bytes finds it wherever it was sent.
  const std::string password = "master-pw-7f3a91";
  for (const auto ask :
       {ClearTextAskingServer::Ask::InGreeting, ClearTextAskingServer::Ask::BySwitching}) {
    for (const TlsMode mode :
         {TlsMode::Off, TlsMode::Preferred, TlsMode::Required, TlsMode::VerifyFull}) {
      SCOPED_TRACE(std::string(drv::TlsModeName(mode)) +
                   (ask == ClearTextAskingServer::Ask::InGreeting ? ", asked in the greeting"
                                                                  : ", asked by a switch"));
      ClearTextAskingServer server(ask);
      drv::ConnectParams p;
      p.provider = std::string(drv::kProviderMySQL);
      p.server = "127.0.0.1";
      p.port = server.Port();
      p.user = "vxmaster";
      p.password = password;
      // The fake server never completes a login, so the timeout bounds how long a hanging attempt
      // can take.
      p.connectTimeoutSeconds = 5;
      p.tls.mode = mode;
      // Every attempt must fail: the server always ends with a denial, and the strict modes refuse
      // the plain session earlier.
      EXPECT_THROW(drv::OpenConnection(p), drv::DriverError);
      const std::string received = server.Received();
      EXPECT_EQ(received.find(password), std::string::npos) << "the password went out in clear";
      // The server offers no TLS, so VerifyFull must give up after the greeting without sending
      // the server anything.
      if (mode == TlsMode::VerifyFull) {
        EXPECT_EQ(received, "") << "verify-full logs in over a verified TLS session only";
      }
    }
  }
}

// ---- Firebird wire encryption
// --------------------------------------------------------------------

drv::ConnectParams FirebirdParams(const vxtest::ServerSettings& server, const std::string& file) {
  // Same as MariaDbParams but with the InterBase provider and a database file path on the server.
  drv::ConnectParams p;
  p.provider = std::string(drv::kProviderInterBase);
  p.server = server.host;
  p.port = server.port;
  p.database = file;
  p.user = server.user;
  p.password = server.password;
  return p;
}

TEST(FirebirdWireCryptTest, TheModeReachesTheWireOfTheTestServer) {
  const auto server = vxtest::FirebirdServer();
  if (!server) GTEST_SKIP() << vxtest::Unavailable(Engine::Firebird);
  // A database on the shared Firebird test server whose parameters already point at that server.
  const auto db = vxtest::TestDatabase::OnFirebirdServer();
  const struct {
    TlsMode mode;
    const char* encrypted;
  } cases[] = {
      {TlsMode::Off, "FALSE"},
      {TlsMode::Preferred, "TRUE"},
      {TlsMode::Required, "TRUE"},
      {TlsMode::VerifyFull, "TRUE"},
  };
  // Each mode opens its own connection, and the server reports whether that attachment's wire is
  // encrypted.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(drv::TlsModeName(c.mode)));
    drv::ConnectParams p = db->params();
    p.tls.mode = c.mode;
    const Outcome outcome = Attempt(p, WireEncrypted);
    // ASSERT stops the loop at the first failure, since a missing connection leaves nothing to
    // compare.
    ASSERT_TRUE(outcome.connected) << outcome.error;
    EXPECT_EQ(outcome.encryption, c.encrypted);
  }
}

TEST(FirebirdWireCryptTest, RequiredRefusesAServerWithoutWireEncryption) {
  if (std::string why = vxtest::PrivateServerUnavailable(Engine::Firebird); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vxtest::TempDir folder;
  // A private server started with wire encryption disabled, so no mode can obtain encryption from
  // it.
  vxtest::PrivateFirebird server(folder.path(), "Disabled");
  const vxtest::ServerSettings settings = server.Settings();
  drv::ConnectParams create = FirebirdParams(settings, settings.dataFolder + "/plain.fdb");
  // Creation uses Off so that it succeeds against a server that cannot encrypt; the cases then
  // reuse these parameters.
  create.tls.mode = TlsMode::Off;
  drv::CreateFirebirdDatabase(create)->Close();
  const struct {
    TlsMode mode;
    bool connects;
  } cases[] = {
      {TlsMode::Off, true},
      {TlsMode::Preferred, true},
      {TlsMode::Required, false},
      {TlsMode::VerifyFull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(drv::TlsModeName(c.mode)));
    // Copies the creation parameters, so each case opens the same file with only the mode changed.
    drv::ConnectParams p = create;
    p.tls.mode = c.mode;
    const Outcome outcome = Attempt(p, WireEncrypted);
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    if (c.connects) {
      // Modes that still connect must report an unencrypted wire, which shows Preferred falls back
      // rather than faking encryption.
      EXPECT_EQ(outcome.encryption, "FALSE");
    } else {
      // A refused mode must say why; the check looks for the word in the driver's error text.
      EXPECT_NE(outcome.error.find("encryption"), std::string::npos) << outcome.error;
    }
  }
}

}  // namespace
