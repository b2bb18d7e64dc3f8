/*
 * Runs private database servers and their TLS files for one test. MariaDB is spawned directly with
 * posix_spawnp and polled with mariadb-admin until it answers; Firebird is run through
 * scripts/test-servers.sh, which leaves a pid file and a password file in the state folder.
 * Certificates come from openssl commands run through the shell. FrozenProcess pairs SIGSTOP with
 * a watchdog thread that sends SIGCONT once, either at Thaw or at the time limit, whichever comes
 * first.
 */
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

#include "tests/support/shell_command.h"

// Passed to posix_spawnp so that mariadbd inherits the test process's environment.
extern char** environ;

namespace vxtest {

namespace fs = std::filesystem;

FrozenProcess::FrozenProcess(pid_t pid, std::chrono::seconds thawAfter) : pid_(pid) {
  // Both checks raise before the watchdog thread exists, so a failed construction leaves no thread
  // to join.
  if (pid_ <= 0) throw std::runtime_error("no process to freeze");
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the process");
  limit_ = std::thread([this, thawAfter] {
    std::unique_lock lock(mutex_);
    // The predicate form returns true when Thaw set thawed_ first; the watchdog then ends without
    // signalling. Otherwise it claims the thaw under the lock, so Thaw cannot send a second
    // SIGCONT.
    if (changed_.wait_for(lock, thawAfter, [this] { return thawed_; })) return;
    thawed_ = true;
    byLimit_ = true;
    ::kill(pid_, SIGCONT);
  });
}

FrozenProcess::~FrozenProcess() {
  // Thaw wakes the watchdog, so join returns at once instead of waiting out the rest of
  // `thawAfter`.
  Thaw();
  limit_.join();
}

void FrozenProcess::Thaw() {
  {
    std::lock_guard lock(mutex_);
    // Whichever of Thaw and the limit takes the lock first sends SIGCONT; later Thaw calls do
    // nothing.
    if (!thawed_) {
      thawed_ = true;
      ::kill(pid_, SIGCONT);
    }
  }
  // Notified after the lock is released; the watchdog rechecks thawed_ through its predicate.
  changed_.notify_all();
}

bool FrozenProcess::ThawedByLimit() const {
  std::lock_guard lock(mutex_);
  return byLimit_;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so sin_port is 0 and bind lets the kernel choose an unused port, which
  // getsockname then reads back.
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
  // Checked before the binary, so a non-root run reports this reason even when the server is
  // installed.
  if (::geteuid() != 0) return "the private database servers run as root only";
  const char* binary = engine == Engine::MariaDB ? "/usr/sbin/mariadbd" : "/usr/sbin/firebird";
  return ::access(binary, X_OK) == 0 ? "" : std::string(binary) + " is not installed";
}

TestCertificateAuthority::TestCertificateAuthority(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_);
  const auto made = RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=VX test CA' -keyout " +
      ShellQuote((folder_ / "ca.key").string()) + " -out " + ShellQuote(CAFile()));
  if (made.status != 0) throw std::runtime_error("openssl (CA): " + made.output);
}

TestCertificateAuthority::ServerFiles TestCertificateAuthority::Issue(
    const std::string& name, const std::vector<std::string>& hosts) const {
  std::string names;
  for (const auto& host : hosts) {
    const bool address = host.find_first_not_of("0123456789.:") == std::string::npos;
    names += (names.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + host;
  }
  const fs::path extensions = folder_ / (name + ".ext");
  // The temporary stream is closed at the end of this statement, before openssl reads the file.
  std::ofstream(extensions) << "subjectAltName=" << names << "\n";
  ServerFiles files{(folder_ / (name + ".pem")).string(), (folder_ / (name + ".key")).string()};
  const std::string request = (folder_ / (name + ".csr")).string();
  // The subject name is taken from hosts.front(), so `hosts` must not be empty. The && lets
  // signing run only after the request is made, and both steps report one status and output.
  const auto made = RunCommand(
      "(openssl req -newkey rsa:2048 -nodes -subj " + ShellQuote("/CN=" + hosts.front()) +
      " -keyout " + ShellQuote(files.keyFile) + " -out " + ShellQuote(request) +
      " && openssl x509 -req -days 2 -in " + ShellQuote(request) + " -CA " + ShellQuote(CAFile()) +
      " -CAkey " + ShellQuote((folder_ / "ca.key").string()) + " -CAcreateserial -out " +
      ShellQuote(files.certFile) + " -extfile " + ShellQuote(extensions.string()) + ")");
  if (made.status != 0) throw std::runtime_error("openssl (" + name + "): " + made.output);
  return files;
}

PrivateMariaDb::PrivateMariaDb(const fs::path& folder, std::vector<std::string> serverArguments)
    : folder_(folder),
      serverArguments_(std::move(serverArguments)),
      port_(FreePort()),
      socket_((folder / "mysqld.sock").string()) {
  // Its own temporary folder too: servers sharing /tmp have collided on temp-table names.
  fs::create_directories(folder_ / "tmp");
  const auto installed = RunCommand(
      "mariadb-install-db --no-defaults --user=root --datadir=" +
      ShellQuote((folder_ / "data").string()) +
      " --tmpdir=" + ShellQuote((folder_ / "tmp").string()) +
      " --auth-root-authentication-method=normal --skip-test-db --lower-case-table-names=1");
  if (installed.status != 0) throw std::runtime_error(installed.output);
  Start();
  // The root account is reached only through the socket; this user is what Settings offers over
  // TCP.
  Client(
      "CREATE USER 'vx'@'127.0.0.1' IDENTIFIED BY 'vx-pw'; "
      "GRANT ALL ON *.* TO 'vx'@'127.0.0.1';");
}

PrivateMariaDb::~PrivateMariaDb() { Stop(); }

void PrivateMariaDb::Start() {
  std::vector<std::string> args = {"mariadbd",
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
  // Caller arguments come after the defaults.
  args.insert(args.end(), serverArguments_.begin(), serverArguments_.end());
  std::vector<char*> argv;
  // posix_spawnp takes char* const*; the pointers stay valid because `args` outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start mariadbd");
  }
  // Pings every 50 ms with no time limit; the loop ends only when the server answers or its
  // process has exited.
  for (;;) {
    if (RunCommand("mariadb-admin --no-defaults --socket=" + ShellQuote(socket_) + " -u root ping")
            .status == 0) {
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the process, so pid_ is cleared to keep Stop from signalling
      // that pid.
      pid_ = -1;
      throw std::runtime_error("mariadbd ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PrivateMariaDb::Stop() {
  // Makes Stop a no-op when called again, after a start that failed, or from the destructor after
  // an explicit Stop.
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

namespace {

// The files a TLS server reads at start and at FLUSH SSL: a copy of the first certificate issued.
TestCertificateAuthority::ServerFiles ServedFiles(const fs::path& folder,
                                                  const TestCertificateAuthority& authority) {
  const auto issued = authority.Issue("loopback", {"127.0.0.1", "localhost"});
  TestCertificateAuthority::ServerFiles served{(folder / "served.pem").string(),
                                               (folder / "served.key").string()};
  // The server's command line names these copies, so Serve can later overwrite them in place and
  // FLUSH SSL makes the server read them again.
  fs::copy_file(issued.certFile, served.certFile, fs::copy_options::overwrite_existing);
  fs::copy_file(issued.keyFile, served.keyFile, fs::copy_options::overwrite_existing);
  return served;
}

}  // namespace

// The initialisers depend on the header's member order: authority_, then served_, then server_,
// whose arguments use the first two.
PrivateTlsMariaDb::PrivateTlsMariaDb(const fs::path& folder)
    : folder_(folder),
      authority_(folder / "tls"),
      served_(ServedFiles(folder / "tls", authority_)),
      server_(folder / "server", {"--ssl-cert=" + served_.certFile, "--ssl-key=" + served_.keyFile,
                                  "--ssl-ca=" + authority_.CAFile()}) {}

void PrivateTlsMariaDb::Serve(const TestCertificateAuthority::ServerFiles& files) {
  fs::copy_file(files.certFile, served_.certFile, fs::copy_options::overwrite_existing);
  fs::copy_file(files.keyFile, served_.keyFile, fs::copy_options::overwrite_existing);
  // Runs after both copies, so the server rereads a matching certificate and key.
  server_.Client("FLUSH SSL");
}

PrivateFirebird::PrivateFirebird(const fs::path& folder, std::string wireCrypt)
    : folder_(folder), wireCrypt_(std::move(wireCrypt)), port_(FreePort()) {
  fs::create_directories(folder_);
  // The start script writes fb_password, so the password can only be read after Start.
  Start();
  std::ifstream in(folder_ / "fb_password");
  std::getline(in, password_);
  if (password_.empty()) throw std::runtime_error("the Firebird server wrote no password");
}

PrivateFirebird::~PrivateFirebird() {
  // Stop raises on a script failure; letting that escape a destructor would end the process.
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
  // A missing or empty pid file leaves the extraction failed and pid at -1.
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
  // The state folder, port and WireCrypt setting reach the script as environment variables on its
  // command line; a non-zero status raises with the command's name and output.
  const auto result = RunCommand(
      "VX_TEST_STATE=" + ShellQuote(folder_.string()) + " VX_TEST_FB_PORT=" +
      std::to_string(port_) + " VX_TEST_FB_WIRE_CRYPT=" + ShellQuote(wireCrypt_) + " bash " +
      ShellQuote((SourceDir() / "scripts" / "test-servers.sh").string()) + " " + command);
  if (result.status != 0) throw std::runtime_error(command + ": " + result.output);
}

}  // namespace vxtest
