/*
 * Answers posts to the simulated subscription service and keeps the requests it accepts.
 * HandleSubscriptionPost checks in a fixed order: authentication, then content type, then JSON
 * syntax, then the request's shape through Problem. Only a request that passes every check goes
 * into TSubscriptionStore, which makes each new id from its count. JsonAnswer gives every reply to
 * the post the same JSON content type and a serialized body.
 */
#include "tools/sim/subscriptions.h"

#include <regex>

#include "tools/sim/order_checks.h"
#include "zelkit/core/text.h"

namespace vxsim {

namespace {

// Sets only the status, content type and body; the caller adds headers such as the Basic
// challenge.
TAnswer JsonAnswer(int status, const Json& body) {
  TAnswer answer;
  answer.Status = status;
  answer.ContentType = "application/json; charset=utf-8";
  answer.Body = body.dump();
  return answer;
}

// The first problem of a subscription request, or an empty text.
std::string Problem(const Json& request) {
  // The member names are compared as one ordered list against the names items() yields. A missing,
  // extra or reordered member therefore fails, and the message lists every name received.
  static const std::vector<std::string> kMembers = {
      "customerIdentifier",      "eventIdentifier",
      "failAfterDateTime",       "notifyCustomerOnFailure",
      "notifyCustomerOnSuccess", "patientIdentifier",
      "reportingDateTime",       "reportingSystemName",
      "userIdentifier",          "extraInfo"};
  // regex_match must cover the whole text, so exactly three fraction digits and a final Z are
  // required. Only the digit pattern is checked, not whether the digits form a real time.
  static const std::regex kUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  if (!request.is_object()) return "the request must be a JSON object";
  std::vector<std::string> names;
  for (const auto& [name, value] : request.items()) names.push_back(name);
  if (names != kMembers) {
    std::string got;
    for (const auto& name : names) got += (got.empty() ? "" : ",") + name;
    return "members must be, in this order: customerIdentifier, eventIdentifier, "
           "failAfterDateTime, notifyCustomerOnFailure, notifyCustomerOnSuccess, "
           "patientIdentifier, reportingDateTime, reportingSystemName, userIdentifier, "
           "extraInfo; got " +
           got;
  }
  for (const char* name :
       {"customerIdentifier", "eventIdentifier", "patientIdentifier", "userIdentifier"}) {
    const Json& id = request[name];
    if (!id.is_object()) return std::string(name) + " must be an object";
    std::vector<std::string> members;
    // The type of each member is checked before the member names, so an identifier holding "id": 5
    // reports that id must be a string rather than the order message.
    for (const auto& [member, value] : id.items()) {
      if (!value.is_string()) return std::string(name) + "." + member + " must be a string";
      members.push_back(member);
    }
    std::vector<std::string> expected = {"id", "logicalType", "owner", "physicalType"};
    // A customer may be named by its type alone (document subscriptions).
    if (std::string(name) == "customerIdentifier" && !id.contains("id"))
      expected.erase(expected.begin());
    // For a customer without id, expected has shrunk to logicalType, owner, physicalType, so a
    // customer object holding only those three members passes.
    if (members != expected) {
      return std::string(name) + " must hold id, logicalType, owner, physicalType in this order";
    }
  }
  for (const char* name : {"notifyCustomerOnFailure", "notifyCustomerOnSuccess"}) {
    if (!request[name].is_boolean()) return std::string(name) + " must be a boolean";
  }
  for (const char* name : {"failAfterDateTime", "reportingDateTime"}) {
    if (!request[name].is_string() || !std::regex_match(request[name].get<std::string>(), kUtc)) {
      return std::string(name) + " must be UTC as yyyy-mm-ddThh:nn:ss.zzzZ";
    }
  }
  if (!request["reportingSystemName"].is_string()) return "reportingSystemName must be a string";
  const Json& extra = request["extraInfo"];
  // Only this member is required; other members of extraInfo are accepted.
  if (!extra.is_object() || !extra.contains("eventIdentifierForSecureMessage") ||
      !extra["eventIdentifierForSecureMessage"].is_string()) {
    return "extraInfo must hold the string eventIdentifierForSecureMessage";
  }
  return {};
}

}  // namespace

// The id is the count after the push, so the first request gets sub-1 and the second sub-2.
// Nothing is removed here, so ids follow storage order and are never handed out twice.
std::string TSubscriptionStore::Add(Json request) {
  std::lock_guard lock(FMutex);
  FRequests.push_back(std::move(request));
  return "sub-" + std::to_string(FRequests.size());
}

// The JSON array is built under the lock from the stored requests, so later Adds do not change the
// returned value.
Json TSubscriptionStore::ToJson() const {
  std::lock_guard lock(FMutex);
  return Json(FRequests);
}

size_t TSubscriptionStore::Count() const {
  std::lock_guard lock(FMutex);
  return FRequests.size();
}

// The decoded text is split at its first colon, so the user name cannot hold a colon but the
// password can. sentUser is filled as soon as the header decodes, even when the check then fails.
// An empty configured user never matches.
bool CheckBasicAuth(const std::string& header, const std::string& user, const std::string& password,
                    std::string* sentUser) {
  if (!zel::StartsText("Basic ", header)) return false;
  std::string decoded;
  if (!DecodeBase64(zel::Trim(header.substr(6)), decoded)) return false;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  if (sentUser != nullptr) *sentUser = decoded.substr(0, colon);
  return !user.empty() && decoded.substr(0, colon) == user && decoded.substr(colon + 1) == password;
}

TAnswer HandleSubscriptionPost(TSubscriptionStore& store, const std::string& user,
                               const std::string& password, const TSubscriptionPost& post) {
  // Authentication comes first, so an unauthenticated post gets 401 even when its content type or
  // body is also wrong.
  if (!CheckBasicAuth(post.Authorization, user, password, nullptr)) {
    TAnswer answer = JsonAnswer(401, {{"error", "authentication required"}});
    answer.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"subscriptions\"");
    return answer;
  }
  // Parameters after ';', such as charset, are ignored. With no ';', find gives npos and the whole
  // header is compared.
  const std::string type = zel::Trim(post.ContentType.substr(0, post.ContentType.find(';')));
  if (!zel::SameText(type, "application/json")) {
    return JsonAnswer(415, {{"error", "Content-Type must be application/json"}});
  }
  // allow_exceptions is false, so malformed text yields a discarded value instead of throwing.
  const Json request = Json::parse(post.Body, nullptr, false);
  if (request.is_discarded()) return JsonAnswer(400, {{"error", "the body is not valid JSON"}});
  const std::string problem = Problem(request);
  if (!problem.empty()) return JsonAnswer(422, {{"error", problem}});
  // The request is stored only after Problem returned an empty text, so the store holds accepted
  // requests only.
  const std::string id = store.Add(request);
  return JsonAnswer(201, {{"subscriptionId", id}, {"status", "ACCEPTED"}});
}

}  // namespace vxsim
