/*
 * Starts the simulator binary as a child process with its standard output on a pipe, reads its
 * "key=value" lines until it prints READY, and keeps them in FValues (port, URLs, CA file). After
 * READY, a background thread keeps draining the pipe into FOutputText under FOutputMutex, so
 * Output() can be called at any time. Stop() ends the child, reaps it, then joins the reader,
 * which returns once the pipe reaches end of file. The destructor calls Stop before removing a
 * state folder this object created. Control sends HTTPS requests to the simulator's _control
 * endpoints, trusting the CA file it reported.
 */
#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "zelkit/core/process.h"
#include "zelkit/http/http_client.h"

namespace vxtest {

namespace {

// The environment variable is used only when it is set and non-empty; otherwise the binary named
// vx-sim in the running test executable's folder.
std::string SimBinary() {
  if (const char* path = std::getenv("VX_SIM_BINARY"); path != nullptr && *path != '\0') {
    return path;
  }
  return (std::filesystem::path(zel::ExecutablePath()).parent_path() / "vx-sim").string();
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the returned pattern is
// the new folder's path.
std::string NewTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vx-sim-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TSimProcess::TSimProcess(TSimOptions options) {
  // An empty StateDir makes this object create the folder and remove it later; a given folder is
  // left in place.
  FOwnStateDir = options.StateDir.empty();
  FStateDir = FOwnStateDir ? NewTempDir() : options.StateDir;
  std::filesystem::create_directories(FStateDir);

  // Port 0 lets the simulator choose a free port, which it then reports in its "port" line.
  std::vector<std::string> args = {SimBinary(), "--port", "0", "--state-dir", FStateDir};
  if (!options.Scenario.is_null() && !options.Scenario.empty()) {
    const std::string file = FStateDir + "/scenario.json";
    std::ofstream(file) << options.Scenario.dump(2);
    args.push_back("--scenario");
    args.push_back(file);
  }
  args.insert(args.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());

  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  // The pointers point into the strings of args, so args must stay unchanged until execv.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // With O_CLOEXEC the child's exec closes both pipe ends; dup2 clears that flag on its copy, so
  // only standard output stays open in the simulator.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Taken before fork so the child can tell whether the parent already died before prctl took
  // effect; getppid then differs and the child exits with 126.
  const pid_t parent = getpid();
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    // The simulator must not outlive a test binary that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    dup2(pipeFds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must close its write end; otherwise reads never see end of file after the child
  // exits.
  close(pipeFds[1]);
  FOutput = pipeFds[0];

  // Read "key=value" lines until READY.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string pending;
  bool ready = false;
  // Polling with a 200 ms timeout lets the 30-second deadline be checked when the child prints
  // nothing. A read of 0 or an error ends the wait without READY.
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{FOutput, POLLIN, 0};
    if (poll(&watch, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(FOutput, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    {
      std::lock_guard lock(FOutputMutex);
      FOutputText.append(buffer, static_cast<size_t>(got));
    }
    size_t newline;
    // pending carries a partial line across reads. Each complete line is READY or "key=value";
    // lines without '=' are skipped. For example, "port=8443" stores FValues["port"] = "8443".
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "READY") {
        ready = true;
        break;
      }
      const size_t eq = line.find('=');
      if (eq != std::string::npos) FValues[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // The reader thread has not started yet, so Stop only has to reap the child and close the pipe.
  if (!ready) {
    Stop();
    const std::string output = Output();
    if (FOwnStateDir) std::filesystem::remove_all(FStateDir);
    throw std::runtime_error("vx-sim (" + args[0] + ") did not start; it printed: " + output);
  }
  // at throws std::out_of_range when no "port" line came before READY.
  FPort = std::stoi(FValues.at("port"));
  // The thread starts only after the constructor's own reads are done, so there is only ever one
  // reader of FOutput.
  FReader = std::thread([this] { ReadOutput(); });
}

TSimProcess::~TSimProcess() {
  Stop();
  if (FOwnStateDir) {
    std::error_code ignored;
    std::filesystem::remove_all(FStateDir, ignored);
  }
}

void TSimProcess::ReadOutput() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(FOutput, buffer, sizeof buffer);
    if (got <= 0) return;
    std::lock_guard lock(FOutputMutex);
    FOutputText.append(buffer, static_cast<size_t>(got));
  }
}

// FStopped makes later calls, including the destructor's, return the first status without
// signalling again.
int TSimProcess::Stop() {
  if (FStopped) return FExitStatus;
  FStopped = true;
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t done = 0;
    // Polls with WNOHANG every 20 ms for up to 10 s; a child still running then gets SIGKILL and a
    // blocking wait.
    while ((done = waitpid(FPid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
    }
    FExitStatus = status;
  }
  if (FReader.joinable()) FReader.join();  // ends at end of file, now that the child is gone
  // Setting FOutput to -1 keeps a second pass from closing the descriptor again.
  if (FOutput >= 0) close(FOutput);
  FOutput = -1;
  return FExitStatus;
}

std::string TSimProcess::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(FPort) + "/";
}

std::string TSimProcess::Output() const {
  std::lock_guard lock(FOutputMutex);
  return FOutputText;
}

// Each call builds a new client with a 10 s timeout. Any method other than GET, DELETE or PUT is
// sent as POST with the JSON body. A status other than 200 throws with the reply body. Otherwise
// the body is parsed as JSON.
nlohmann::json TSimProcess::Control(const std::string& method, const std::string& what,
                                    const nlohmann::json& body) {
  zel::THttpSettings settings;
  settings.CABundle = CAFile();
  settings.TimeoutMs = 10000;
  zel::THttpClient client(settings);
  const std::string url = BaseUrl() + "_control/" + what;
  zel::THttpResponse response;
  if (method == "GET") {
    response = client.Get(url);
  } else if (method == "DELETE") {
    response = client.Delete(url);
  } else if (method == "PUT") {
    response = client.Put(url, body.dump(), "application/json");
  } else {
    response = client.Post(url, body.dump(), "application/json");
  }
  if (response.Status != 200) {
    throw std::runtime_error("vx-sim control " + method + " " + what + " answered " +
                             std::to_string(response.Status) + ": " + response.Body);
  }
  return nlohmann::json::parse(response.Body);
}

}  // namespace vxtest
