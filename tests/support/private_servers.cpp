#include "tests/support/private_servers.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/db/scratch_database.h"

extern char** environ;

namespace vxtest {
namespace {

namespace fs = std::filesystem;
using schema::RunCommand;
using schema::ShellQuote;

constexpr const char* kFirebirdSystem = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
constexpr const char* kFirebirdServer = "/usr/sbin/firebird";

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The given variables replace those of this process with the same names.
  const auto overridden = [&env](const char* entry) {
    const std::string text(entry);
    const std::string name = text.substr(0, text.find('='));
    for (const auto& e : env) {
      if (e.substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  return pid;
}

// Asks the process to end (SIGTERM) and waits for it; after `grace` it is killed.
void StopProcess(pid_t& pid, std::chrono::milliseconds grace = std::chrono::hours(1)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
}

// Waits until `ready` holds; raises when the process ends first.
template <class Ready>
void WaitForStart(pid_t& pid, const std::string& what, Ready ready) {
  for (;;) {
    if (ready()) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      throw std::runtime_error(what + " ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool PortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string PrivateMariaDbUnavailable() {
  if (RunCommand("command -v mariadbd mariadb-install-db").status != 0) {
    return "mariadbd is not installed";
  }
  return {};
}

std::string PrivateFirebirdUnavailable() {
  if (!fs::exists(kFirebirdServer)) return "the Firebird server (/usr/sbin/firebird) is missing";
  if (RunCommand("command -v isql-fb").status != 0) return "isql-fb is not installed";
  return {};
}

// ---- MariaDB ---------------------------------------------------------------------------------

PrivateMariaDb::PrivateMariaDb(const fs::path& folder)
    : folder_(folder), port_(FreeLoopbackPort()), socket_((folder / "mysqld.sock").string()) {
  // Its own temporary folder too: servers sharing /tmp have collided on temp-table names.
  fs::create_directories(folder_ / "tmp");
  const auto installed = RunCommand(
      "mariadb-install-db --no-defaults --user=root --datadir=" +
      ShellQuote((folder_ / "data").string()) +
      " --tmpdir=" + ShellQuote((folder_ / "tmp").string()) +
      " --auth-root-authentication-method=normal --skip-test-db --lower-case-table-names=1");
  if (installed.status != 0) throw std::runtime_error(installed.output);
  Start();
  Client(std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
         "'; GRANT ALL ON *.* TO '" + kUser + "'@'127.0.0.1';");
}

PrivateMariaDb::~PrivateMariaDb() { Stop(); }

void PrivateMariaDb::Start() {
  pid_ =
      Spawn({"mariadbd", "--no-defaults", "--user=root", "--datadir=" + (folder_ / "data").string(),
             "--tmpdir=" + (folder_ / "tmp").string(), "--socket=" + socket_,
             "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
             "--pid-file=" + (folder_ / "mysqld.pid").string(),
             "--log-error=" + (folder_ / "mysqld.err").string(), "--skip-name-resolve",
             "--character-set-server=utf8mb4", "--innodb-buffer-pool-size=32M",
             "--innodb-flush-log-at-trx-commit=2", "--lower-case-table-names=1"},
            {});
  WaitForStart(pid_, "mariadbd", [this] {
    return RunCommand("mariadb-admin --no-defaults --socket=" + ShellQuote(socket_) +
                      " -u root ping")
               .status == 0;
  });
}

void PrivateMariaDb::Stop() { StopProcess(pid_); }

void PrivateMariaDb::Client(const std::string& sql) const {
  const auto result = RunCommand("mariadb --no-defaults --socket=" + ShellQuote(socket_) +
                                 " -u root -e " + ShellQuote(sql));
  if (result.status != 0) throw std::runtime_error(result.output);
}

// ---- Firebird --------------------------------------------------------------------------------

PrivateFirebirdServer::PrivateFirebirdServer(const fs::path& folder)
    : folder_(folder), root_(folder / "root"), port_(FreeLoopbackPort()) {
  fs::create_directories(root_ / "lock");
  fs::create_directories(DataFolder());
  std::ofstream(root_ / "firebird.conf")
      << "ServerMode = Super\nProviders = Remote, Engine12, Loopback\n"
      << "RemoteBindAddress = 127.0.0.1\nRemoteServicePort = " << port_ << "\n"
      << "SecurityDatabase = " << (root_ / "security3.fdb").string() << "\n"
      << "AuthServer = Srp\nAuthClient = Srp\nUserManager = Srp\nWireCrypt = Enabled\n";
  std::ofstream(root_ / "databases.conf");
  for (const char* item : {"plugins", "intl", "UDF", "firebird.msg", "plugins.conf", "lib"}) {
    const fs::path target = fs::path(kFirebirdSystem) / item;
    if (fs::exists(target)) fs::create_symlink(target, root_ / item);
  }
  // The security database is made through an embedded connection, before the server runs.
  const fs::path script = folder_ / "security.sql";
  std::ofstream(script) << "create database '" << (root_ / "security3.fdb").string()
                        << "' user 'SYSDBA';\ncreate user SYSDBA password '" << password_
                        << "' using plugin Srp;\ncommit;\n";
  const auto made = RunCommand(EnvPrefix() + " isql-fb -q -i " + ShellQuote(script.string()));
  if (made.status != 0) throw std::runtime_error("security database: " + made.output);
  Start();
}

PrivateFirebirdServer::~PrivateFirebirdServer() { Stop(); }

std::string PrivateFirebirdServer::EnvPrefix() const {
  return "FIREBIRD=" + ShellQuote(root_.string()) +
         " FIREBIRD_LOCK=" + ShellQuote((root_ / "lock").string());
}

void PrivateFirebirdServer::Start() {
  pid_ = Spawn({kFirebirdServer},
               {"FIREBIRD=" + root_.string(), "FIREBIRD_LOCK=" + (root_ / "lock").string()});
  WaitForStart(pid_, "firebird", [this] { return PortAnswers(port_); });
}

// A Firebird server with attached clients does not end on SIGTERM: after a short grace it is
// killed, as a server that fails is.
void PrivateFirebirdServer::Stop() { StopProcess(pid_, std::chrono::seconds(2)); }

std::string PrivateFirebirdServer::Remote(const std::string& path) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

void PrivateFirebirdServer::CreateDatabase(const std::string& kind, const std::string& path) const {
  const auto created =
      RunCommand(ShellQuote((schema::SourceDir() / "scripts" / "create-db.sh").string()) +
                 " firebird " + kind + " " + ShellQuote(path));
  if (created.status != 0) throw std::runtime_error("create-db.sh: " + created.output);
}

}  // namespace vxtest
