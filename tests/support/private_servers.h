#pragma once

// Database servers of one test alone, for tests that stop and restart a server under the program:
// stopping the shared test servers would disturb every other test running at the same time.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "tests/support/test_databases.h"

namespace vxtest {

// A TCP port on loopback that nothing listens on at the time of the call.
int FreePort();

// Why a private server of `engine` cannot be run here ("" when it can): the servers run as root
// and need the engine's server binary (mariadbd, /usr/sbin/firebird).
std::string PrivateServerUnavailable(Engine engine);

// A certificate authority of one test, made with the openssl command: its certificate and key in
// `folder` (ca.pem, ca.key), and server certificates it signs.
class TestCertificateAuthority {
 public:
  // Raises std::runtime_error with openssl's output when it fails.
  explicit TestCertificateAuthority(const std::filesystem::path& folder);

  // The CA's certificate (PEM): the file clients trust.
  std::string CAFile() const { return (folder_ / "ca.pem").string(); }

  struct ServerFiles {
    std::string certFile;
    std::string keyFile;
  };
  // A server certificate and its key (folder/<name>.pem, folder/<name>.key) signed by this CA,
  // naming `hosts` (addresses become IP entries, other names DNS entries).
  ServerFiles Issue(const std::string& name, const std::vector<std::string>& hosts) const;

 private:
  std::filesystem::path folder_;
};

// A server process stopped with SIGSTOP for the life of the object: its sockets stay open and it
// answers nothing, as a frozen virtual machine or a network partition would leave it. Resumed
// (SIGCONT) by Thaw, by destruction, or at the latest `thawAfter` after the freeze, so that a
// program that waits for ever on it fails a test instead of hanging it.
class FrozenProcess {
 public:
  FrozenProcess(pid_t pid, std::chrono::seconds thawAfter);
  ~FrozenProcess();
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;

  void Thaw();
  // Whether the process was resumed by the `thawAfter` limit rather than by Thaw.
  bool ThawedByLimit() const;

 private:
  pid_t pid_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool thawed_ = false;   // guarded by mutex_
  bool byLimit_ = false;  // guarded by mutex_
  std::thread limit_;
};

// A MariaDB server with its own data folder, temporary folder, socket and port under `folder`,
// with a user 'vx'@'127.0.0.1' (password "vx-pw") allowed everything. `serverArguments` are added
// to mariadbd's command line (for instance --ssl-cert=...). Stopped on destruction.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(const std::filesystem::path& folder,
                          std::vector<std::string> serverArguments = {});
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Starts the server and waits until it answers.
  void Start();
  // Stops the server (SIGTERM to the process this object started) and waits for it.
  void Stop();
  // Runs SQL as root through the socket; raises with the client's output on failure.
  void Client(const std::string& sql) const;
  int Port() const { return port_; }
  // The server's process (-1 when stopped).
  pid_t Pid() const { return pid_; }
  // Host, port, user and password that reach the server over TCP.
  ServerSettings Settings() const;

 private:
  std::filesystem::path folder_;
  std::vector<std::string> serverArguments_;
  int port_;
  std::string socket_;
  pid_t pid_ = -1;
};

// A PrivateMariaDb that offers TLS, with a certificate for 127.0.0.1 and localhost signed by a
// test CA of its own (Authority().CAFile()). The CA's files live in folder/tls.
class PrivateTlsMariaDb {
 public:
  explicit PrivateTlsMariaDb(const std::filesystem::path& folder);

  PrivateMariaDb& Server() { return server_; }
  const TestCertificateAuthority& Authority() const { return authority_; }
  // Serves `files` from now on instead (copied over the served files, then FLUSH SSL).
  void Serve(const TestCertificateAuthority::ServerFiles& files);

 private:
  std::filesystem::path folder_;
  TestCertificateAuthority authority_;
  TestCertificateAuthority::ServerFiles served_;
  PrivateMariaDb server_;
};

// A Firebird server (scripts/test-servers.sh start-firebird) with its own state folder and port
// under `folder`; user SYSDBA with a generated password; the server's WireCrypt setting
// `wireCrypt` (Enabled, Required or Disabled). Stopped on destruction.
class PrivateFirebird {
 public:
  explicit PrivateFirebird(const std::filesystem::path& folder, std::string wireCrypt = "Enabled");
  ~PrivateFirebird();
  PrivateFirebird(const PrivateFirebird&) = delete;
  PrivateFirebird& operator=(const PrivateFirebird&) = delete;

  // Starts the server and waits until its port answers.
  void Start();
  // Stops the server and waits for its process to end.
  void Stop();
  int Port() const { return port_; }
  // The server's process, from its pid file (-1 when there is none).
  pid_t Pid() const;
  const std::string& Password() const { return password_; }
  // A folder the server may create databases in.
  std::string DataFolder() const;
  // Host, port, user SYSDBA, its password and DataFolder().
  ServerSettings Settings() const;

 private:
  void Script(const std::string& command) const;

  std::filesystem::path folder_;
  std::string wireCrypt_;
  int port_;
  std::string password_;
};

}  // namespace vxtest
