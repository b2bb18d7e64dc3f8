#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/report_scenarios.h"
#include "tools/sim/sim_answer.h"

// The subscription service: JSON subscription requests posted with basic authentication.
namespace vxsim {

// The accepted subscription requests, in order. Thread-safe.
class TSubscriptionStore {
 public:
  // Stores the request and returns its new subscription id.
  std::string Add(Json request);
  Json ToJson() const;
  size_t Count() const;

 private:
  mutable std::mutex FMutex;
  std::vector<Json> FRequests;  // guarded by FMutex
};

struct TSubscriptionPost {
  std::string Path;           // below the service's path (the registration resource)
  std::string Authorization;  // the Authorization header
  std::string ContentType;
  std::string Body;
};

// Checks the basic authentication against `user`/`password` (401 with a Basic challenge), the
// content type application/json (415), and the request: a JSON object with the members of a
// subscription request in their order, identifiers as JSON strings, the two notification flags as
// booleans and both times as UTC ISO 8601 with milliseconds (400 for malformed JSON, 422 for a
// request that breaks these rules, with {"error": ...}). An accepted request is stored and
// answered 201 with {"subscriptionId", "status": "ACCEPTED"}.
TAnswer HandleSubscriptionPost(TSubscriptionStore& store, const std::string& user,
                               const std::string& password, const TSubscriptionPost& post);

// The user name of a "Basic" Authorization header, and whether user and password match.
bool CheckBasicAuth(const std::string& header, const std::string& user, const std::string& password,
                    std::string* sentUser);

}  // namespace vxsim
