#pragma once

// Database servers of one test alone, to be stopped and started again under running code without
// disturbing the shared test servers: a MariaDB server and a Firebird server, each with its own
// data folder and a free loopback port. Both need the engines' server binaries (mariadbd,
// /usr/sbin/firebird) and run as the test's user (root on the test machines).

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vxtest {

// A free TCP port on the loopback address (free when asked).
int FreeLoopbackPort();

// Why the private servers cannot be run here ("" when they can).
std::string PrivateMariaDbUnavailable();
std::string PrivateFirebirdUnavailable();

// A MariaDB server of this test alone (lower_case_table_names=1, user 'vx'@'127.0.0.1' with
// password "vx-pw" and every privilege). Started by the constructor; stopped by the destructor.
class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(const std::filesystem::path& folder);
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Starts the server and waits until it answers. Raises std::runtime_error when it cannot start.
  void Start();
  // Stops the server (SIGTERM to the process this object started) and waits for it to end.
  void Stop();
  // Runs SQL as root through the server's socket. Raises std::runtime_error on failure.
  void Client(const std::string& sql) const;
  int Port() const { return port_; }
  static constexpr const char* kUser = "vx";
  static constexpr const char* kPassword = "vx-pw";

 private:
  std::filesystem::path folder_;
  int port_;
  std::string socket_;
  pid_t pid_ = -1;
};

// A Firebird server of this test alone (its own root, security database, lock folder and port),
// serving files under Folder(); SYSDBA's password is Password(). Started by the constructor;
// stopped by the destructor.
class PrivateFirebirdServer {
 public:
  explicit PrivateFirebirdServer(const std::filesystem::path& folder);
  ~PrivateFirebirdServer();
  PrivateFirebirdServer(const PrivateFirebirdServer&) = delete;
  PrivateFirebirdServer& operator=(const PrivateFirebirdServer&) = delete;

  // Starts the server and waits until its port answers. Raises std::runtime_error.
  void Start();
  // Stops the server (SIGTERM; killed when it has not ended after two seconds, as a server with
  // attached clients does not end) and waits for it to end.
  void Stop();
  int Port() const { return port_; }
  const std::string& Password() const { return password_; }
  // The folder the databases of this server live in (created).
  std::filesystem::path DataFolder() const { return folder_ / "data"; }
  // "127.0.0.1/<port>:" + path: the database name that reaches `path` through this server.
  std::string Remote(const std::string& path) const;
  // Creates a database file of kind "practice" or "master" with scripts/create-db.sh while the
  // server is stopped or before it serves the file (embedded, with this server's root). Raises
  // std::runtime_error.
  void CreateDatabase(const std::string& kind, const std::string& path) const;

 private:
  std::string EnvPrefix() const;

  std::filesystem::path folder_;
  std::filesystem::path root_;
  int port_;
  std::string password_ = "fb-private-pw";
  pid_t pid_ = -1;
};

}  // namespace vxtest
