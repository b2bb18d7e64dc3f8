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

namespace fs = std::filesystem;
using schema::RunCommand;
using schema::ShellQuote;

FrozenProcess::FrozenProcess(pid_t pid, std::chrono::seconds thawAfter) : pid_(pid) {
  if (pid_ <= 0) throw std::runtime_error("no process to freeze");
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the process");
  limit_ = std::thread([this, thawAfter] {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, thawAfter, [this] { return thawed_; })) return;
    thawed_ = true;
    byLimit_ = true;
    ::kill(pid_, SIGCONT);
  });
}

FrozenProcess::~FrozenProcess() {
  Thaw();
  limit_.join();
}

void FrozenProcess::Thaw() {
  {
    std::lock_guard lock(mutex_);
    if (!thawed_) {
      thawed_ = true;
      ::kill(pid_, SIGCONT);
    }
  }
  changed_.notify_all();
}

bool FrozenProcess::ThawedByLimit() const {
  std::lock_guard lock(mutex_);
  return byLimit_;
}

int FreePort() {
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

std::string PrivateServerUnavailable(Engine engine) {
  if (::geteuid() != 0) return "the private database servers run as root only";
  const char* binary = engine == Engine::MariaDB ? "/usr/sbin/mariadbd" : "/usr/sbin/firebird";
  return ::access(binary, X_OK) == 0 ? "" : std::string(binary) + " is not installed";
}

PrivateMariaDb::PrivateMariaDb(const fs::path& folder)
    : folder_(folder), port_(FreePort()), socket_((folder / "mysqld.sock").string()) {
  // Its own temporary folder too: servers sharing /tmp have collided on temp-table names.
  fs::create_directories(folder_ / "tmp");
  const auto installed = RunCommand(
      "mariadb-install-db --no-defaults --user=root --datadir=" +
      ShellQuote((folder_ / "data").string()) +
      " --tmpdir=" + ShellQuote((folder_ / "tmp").string()) +
      " --auth-root-authentication-method=normal --skip-test-db --lower-case-table-names=1");
  if (installed.status != 0) throw std::runtime_error(installed.output);
  Start();
  Client(
      "CREATE USER 'vx'@'127.0.0.1' IDENTIFIED BY 'vx-pw'; "
      "GRANT ALL ON *.* TO 'vx'@'127.0.0.1';");
}

PrivateMariaDb::~PrivateMariaDb() { Stop(); }

void PrivateMariaDb::Start() {
  const std::vector<std::string> args = {"mariadbd",
                                         "--no-defaults",
                                         "--user=root",
                                         "--datadir=" + (folder_ / "data").string(),
                                         "--tmpdir=" + (folder_ / "tmp").string(),
                                         "--socket=" + socket_,
                                         "--port=" + std::to_string(port_),
                                         "--bind-address=127.0.0.1",
                                         "--pid-file=" + (folder_ / "mysqld.pid").string(),
                                         "--log-error=" + (folder_ / "mysqld.err").string(),
                                         "--skip-name-resolve",
                                         "--character-set-server=utf8mb4",
                                         "--innodb-buffer-pool-size=32M",
                                         "--innodb-flush-log-at-trx-commit=2",
                                         "--lower-case-table-names=1"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start mariadbd");
  }
  for (;;) {
    if (RunCommand("mariadb-admin --no-defaults --socket=" + ShellQuote(socket_) + " -u root ping")
            .status == 0) {
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mariadbd ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PrivateMariaDb::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

ServerSettings PrivateMariaDb::Settings() const {
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = port_;
  s.user = "vx";
  s.password = "vx-pw";
  return s;
}

void PrivateMariaDb::Client(const std::string& sql) const {
  const auto result = RunCommand("mariadb --no-defaults --socket=" + ShellQuote(socket_) +
                                 " -u root -e " + ShellQuote(sql));
  if (result.status != 0) throw std::runtime_error(result.output);
}

PrivateFirebird::PrivateFirebird(const fs::path& folder) : folder_(folder), port_(FreePort()) {
  fs::create_directories(folder_);
  Start();
  std::ifstream in(folder_ / "fb_password");
  std::getline(in, password_);
  if (password_.empty()) throw std::runtime_error("the Firebird server wrote no password");
}

PrivateFirebird::~PrivateFirebird() {
  try {
    Stop();
  } catch (const std::exception&) {
    // The folder goes away with the test; a server that would not stop was killed by the script.
  }
}

void PrivateFirebird::Start() { Script("start-firebird"); }

void PrivateFirebird::Stop() { Script("stop-firebird"); }

pid_t PrivateFirebird::Pid() const {
  pid_t pid = -1;
  std::ifstream(folder_ / "firebird.pid") >> pid;
  return pid;
}

std::string PrivateFirebird::DataFolder() const { return (folder_ / "firebird-data").string(); }

ServerSettings PrivateFirebird::Settings() const {
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = port_;
  s.user = "SYSDBA";
  s.password = password_;
  s.dataFolder = DataFolder();
  return s;
}

void PrivateFirebird::Script(const std::string& command) const {
  const auto result = RunCommand(
      "VX_TEST_STATE=" + ShellQuote(folder_.string()) +
      " VX_TEST_FB_PORT=" + std::to_string(port_) + " bash " +
      ShellQuote((schema::SourceDir() / "scripts" / "test-servers.sh").string()) + " " + command);
  if (result.status != 0) throw std::runtime_error(command + ": " + result.output);
}

}  // namespace vxtest
