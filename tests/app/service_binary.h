#pragma once

// Running the VX_Msg_Service binary from a test: a site (master, configuration file) in a
// temporary folder whose log goes to text files at TRACE level, the binary started as a child
// process with --config, and the log read back.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgservice/cycle/service_state.h"
#include "tests/service/service_fixture.h"

extern char** environ;

namespace vxtest::app {

namespace fs = std::filesystem;

// The product the clients are registered for: the binary's name with ".exe", upper case.
inline constexpr const char* kProduct = "VX_MSG_SERVICE.EXE";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A datagram socket at `path` that stands for systemd's NOTIFY_SOCKET; -1 when it cannot be bound.
inline int BoundNotifySocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A site on `masterEngine` whose configuration sends the log to text files under dir/logs.
class ServiceBinarySite {
 public:
  // `masterServer`: a server of the test's own for the master (see tenants::MasterSite).
  explicit ServiceBinarySite(Engine masterEngine = Engine::Firebird,
                             std::optional<ServerSettings> masterServer = std::nullopt) {
    site_ = std::make_unique<service::Site>(masterEngine, dir_.path(), std::move(masterServer));
    site_->AppendConfig(
        "[VX_Msg_Service.exe]\nUseTextLogger=1\nDebugLevel=TRACE\nLogPathOverride=" +
        (dir_.path() / "logs").string() + "/\n");
  }

  service::Site& Site() { return *site_; }
  // The configuration the binary runs with instead of the master site's (when not empty).
  std::string ConfigOverride;
  // A command the binary is run under, with its arguments (looked up on PATH), such as setpriv
  // with capabilities to drop; empty: the binary is run directly.
  std::vector<std::string> Launcher;
  const vxtest::TempDir& Dir() const { return dir_; }

  // Every log line written so far (all log files of the folder, in name order).
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "logs", ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") files.push_back(entry);
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::istringstream in(ReadFile(file));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }
  // The message part of a log line (after the fourth "|").
  static std::string MessageOf(const std::string& line) {
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) at = line.find('|', at + 1);
    return at == std::string::npos ? line : line.substr(at + 1);
  }
  // The message part of the lines.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : LogLines()) messages.push_back(MessageOf(line));
    return messages;
  }
  int CountMessage(const std::string& text) const {
    const auto messages = Messages();
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
  }
  // Whole log lines (level tag included) that begin with `level` + ":" and whose message begins
  // with `prefix`.
  int CountLines(const std::string& level, const std::string& prefix) const {
    // One reading of the log: the running program may add lines between two.
    int n = 0;
    for (const auto& line : LogLines()) {
      if (line.rfind(level + ":", 0) == 0 && MessageOf(line).rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  // Starts the binary with `args` (and --config); returns its process id. `env` entries
  // ("NAME=value") replace the variables of this process of the same name or are added. Standard
  // output goes to dir/stdout and standard error to dir/stderr.
  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = Launcher;
    all.insert(all.end(), {VX_MSG_SERVICE_BINARY, "--config", ConfigPath()});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    const auto replaced = [&env](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(env.begin(), env.end(),
                         [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
    };
    for (char** e = environ; *e; ++e) {
      if (!replaced(*e)) environment.push_back(*e);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_.path() / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // The exit code of the child (128 + the signal when a signal ended it).
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // As Wait, or -1 when the child has not ended within `seconds` (it is left running).
  static int WaitAtMost(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void WaitForMessage(const std::string& text, int count = 1) const {
    service::WaitUntil([&] { return CountMessage(text) >= count; });
  }
  // The tick counter in the service's state (beside the configuration it ran with); -9 when none.
  int64_t StoredTickCounter() const {
    const auto state = vx::ReadServiceState(ConfigPath() + ".state");
    return state && state->tickCounter ? *state->tickCounter : -9;
  }
  // The configuration the binary runs with.
  std::string ConfigPath() const {
    return ConfigOverride.empty() ? site_->ConfigPath() : ConfigOverride;
  }
  std::string StandardError() const { return ReadFile(dir_.path() / "stderr"); }
  std::string StandardOutput() const { return ReadFile(dir_.path() / "stdout"); }
  // The contents of every file under the log folder (log files and archives), by path.
  std::vector<std::pair<std::string, std::string>> LogFolderFiles() const {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "logs", ec)) {
      if (entry.is_regular_file()) files.emplace_back(entry.path().string(), ReadFile(entry));
    }
    return files;
  }

 private:
  vxtest::TempDir dir_;
  std::unique_ptr<service::Site> site_;
};

}  // namespace vxtest::app
