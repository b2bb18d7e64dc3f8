#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// Starts the vx-sim simulator as a child process for a test and stops it again: a fresh state
// folder in the temporary directory, a free port on 127.0.0.1, and helpers for its control
// endpoints. The binary is taken from $VX_SIM_BINARY, else from beside the test binary.
namespace vxtest {

struct TSimOptions {
  // A scenario (see vx-sim --help); empty: the simulator's default scenario.
  nlohmann::json Scenario;
  // A state folder to use and keep (for restarts); empty: a new temporary folder, removed at the
  // end.
  std::string StateDir;
  // Passed on to vx-sim as it is (e.g. {"--orders-file", path}).
  std::vector<std::string> ExtraArgs;
};

class TSimProcess {
 public:
  // Starts vx-sim and waits until it prints READY (up to 30 s). Raises std::runtime_error, with
  // the simulator's output, when it does not start.
  explicit TSimProcess(TSimOptions options = {});
  // Stops the simulator (SIGTERM by PID, SIGKILL after 10 s) and removes a temporary state folder.
  ~TSimProcess();
  TSimProcess(const TSimProcess&) = delete;
  TSimProcess& operator=(const TSimProcess&) = delete;

  // Stops the simulator now and returns its exit status (as waitpid gives it); later calls
  // return the same.
  int Stop();

  pid_t Pid() const { return FPid; }
  int Port() const { return FPort; }
  // "https://127.0.0.1:<port>/"
  std::string BaseUrl() const;
  // Vendor base URL ending in "/": the account's LOGIN_URL.
  const std::string& VendorUrl() const { return FValues.at("vendor_url"); }
  // Portal base URL ending in "/".
  const std::string& PortalUrl() const { return FValues.at("portal_url"); }
  // Subscription service base URL ending in "/".
  const std::string& SubscriptionUrl() const { return FValues.at("subscription_url"); }
  // The CA file that makes the simulator's certificate trusted (CABundle).
  const std::string& CAFile() const { return FValues.at("ca_file"); }
  const std::string& StateDir() const { return FStateDir; }
  // Everything the simulator printed on standard output so far (after Stop: its summary too).
  std::string Output() const;

  // Control endpoints (see tools/sim/sim_server.h). Each raises std::runtime_error when the
  // simulator does not answer with status 200.
  nlohmann::json Control(const std::string& method, const std::string& what,
                         const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json Requests() { return Control("GET", "requests"); }
  void ClearRequests() { Control("DELETE", "requests"); }
  nlohmann::json Orders() { return Control("GET", "orders")["orders"]; }
  void AddFault(const nlohmann::json& fault) { Control("POST", "faults", fault); }
  void ClearFaults() { Control("DELETE", "faults"); }
  void Advance(double seconds) { Control("POST", "advance", {{"seconds", seconds}}); }
  void SetOrderReport(const std::string& id, const nlohmann::json& timeline) {
    Control("POST", "orders/" + id + "/report", timeline);
  }
  void PutScenario(const nlohmann::json& sections) { Control("PUT", "scenario", sections); }
  nlohmann::json Subscriptions() { return Control("GET", "subscriptions"); }

 private:
  void ReadOutput();

  pid_t FPid = -1;
  int FPort = 0;
  int FOutput = -1;  // read end of the child's standard output
  bool FOwnStateDir = false;
  bool FStopped = false;
  int FExitStatus = 0;
  std::string FStateDir;
  std::map<std::string, std::string> FValues;
  mutable std::mutex FOutputMutex;
  std::string FOutputText;  // guarded by FOutputMutex
  std::thread FReader;
};

// The value of the form field `name` of a request the simulator recorded; empty when absent.
inline std::string FormValue(const nlohmann::json& request, const std::string& name) {
  for (const auto& field : request.at("form")) {
    if (field.at(0).get<std::string>() == name) return field.at(1).get<std::string>();
  }
  return {};
}
// The names of the form fields of a recorded request, in the order sent.
inline std::vector<std::string> FormNames(const nlohmann::json& request) {
  std::vector<std::string> names;
  for (const auto& field : request.at("form")) names.push_back(field.at(0).get<std::string>());
  return names;
}

}  // namespace vxtest
