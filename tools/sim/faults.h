#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/report_scenarios.h"

// Faults injected on request: per endpoint ("vendor:VT:New", "vendor:EB:Report", "portal",
// "subscriptions"; globs allowed), a delay, a time-out (no answer until the client gives up), an
// HTTP error status, a malformed body or a dropped connection, for a number of requests or for
// good.
namespace vxsim {

enum class TFaultKind { Delay, Timeout, Status, Malformed, Drop };

struct TFaultRule {
  std::string Endpoint = "*";  // glob on the endpoint name
  TFaultKind Kind = TFaultKind::Status;
  long DelayMs = 0;  // Delay: wait before answering normally
  long HoldMs = 0;   // Timeout: longest hold; 0 = until the client leaves (10 min cap)
  int Status = 500;  // Status: the HTTP status
  std::optional<std::string> Body;  // Status, Malformed: the body instead of the default
  int Times = -1;                   // how many requests it hits; -1 = every one
  // Only requests whose content holds this text (a form value, the body or the query: a
  // recipient of an order, the id of a report request); empty: every request of the endpoint.
  std::string Match;
};

// {"endpoint": "vendor:*:New", "kind": "delay"|"timeout"|"status"|"malformed"|"drop",
//  "delay_ms", "hold_ms", "status", "body", "times", "match"}. Raises std::invalid_argument.
TFaultRule FaultFromJson(const Json& json);
Json FaultToJson(const TFaultRule& rule);
std::string FaultKindName(TFaultKind kind);

// The faults in force. Thread-safe.
class TFaultTable {
 public:
  void Add(TFaultRule rule);
  void Clear();
  // The first rule matching `endpoint` and the request's `content` (its form values, body and
  // query, as text), counted as used (a rule whose count runs out is removed).
  std::optional<TFaultRule> Take(const std::string& endpoint, const std::string& content = {});
  Json ToJson() const;

 private:
  mutable std::mutex FMutex;
  std::vector<TFaultRule> FRules;  // guarded by FMutex
};

// Wakes requests held by a time-out fault when the server stops. Thread-safe.
class TStopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits up to `ms` milliseconds or until Stop; returns true when stopped.
  bool WaitFor(long ms);

 private:
  mutable std::mutex FMutex;
  std::condition_variable FWake;
  bool FStopped = false;  // guarded by FMutex
};

// Holds the request until the client closes its connection, `holdMs` passes (0: 10 minutes) or
// the server stops.
void HoldUntilClientLeaves(const httplib::Request& req, long holdMs, TStopSignal& stop);
// Closes the request's connection at once, without an answer. The server then fails to write its
// answer and drops the connection.
void DropConnection(const httplib::Request& req);

}  // namespace vxsim
