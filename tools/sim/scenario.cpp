/*
 * Builds the simulator's default scenario, merges a scenario JSON document into an existing
 * scenario section by section, and writes a scenario back out as JSON. ApplyScenarioJson edits a
 * copy and assigns it only at the end, so an exception from any malformed section leaves the
 * caller's scenario as it was. Paths read from JSON go through NormalisePath and keep a slash at
 * both ends. ScenarioToJson leaves out passwords and the fault list, so its output cannot be fed
 * back as a complete scenario.
 */
#include "tools/sim/scenario.h"

#include <stdexcept>

namespace vxsim {

namespace {

// Strings are taken as they stand, null becomes empty, and any other value is dumped: a number 17
// in a file becomes "17", so numeric fields are accepted where text is kept.
std::string Text(const Json& json) {
  return json.is_string() ? json.get<std::string>() : json.is_null() ? "" : json.dump();
}

// Paths are kept with a slash at both ends, so page names can be appended.
std::string NormalisePath(std::string path) {
  // Examples: "vendor" becomes "/vendor/", "/portal" becomes "/portal/", and an empty path becomes
  // "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace

TScenario DefaultScenario() {
  TScenario scenario;
  // The second account is answered with order ids of 70 characters.
  scenario.Accounts = {{"vxdemo", "vxdemo-pass"}, {"vxlongid", "vxlongid-pass", 70}};
  scenario.Reports = DefaultReportRules();
  scenario.Credits["100200"] = {
      {"17", "Starter pack", "2024-03-01T10:15:00", "500"},
      {"18", "Top-up for the spring recall campaign", "2024-04-12T16:40:00", "1000"}};
  // The registration number is present with an empty purchase list.
  scenario.Credits["100300"] = {};
  // Every form of purchase the portal has been seen to write: the US date form, ISO 8601 with
  // milliseconds, an empty quantity and date, a purchase number that is not a number, a negative
  // purchase number and a date that is no date.
  scenario.Credits["100400"] = {
      {"21", "Winter campaign", "01/15/2025 09:30:00", "250"},
      {"22", "Bonus credits", "2025-02-01T08:00:00.250", "100"},
      {"23", "Pending payment", "", ""},
      {"PROMO", "Promotional credits without a number", "2025-02-10T12:00:00", "50"},
      {"-4", "Refund booked against purchase 4", "2025-02-11T12:00:00", "-50"},
      {"25", "Date typed by hand", "next Tuesday", "75"}};
  // A portal that fails for one practice: a page that is not XML.
  scenario.PortalAnswers["100500"] = {
      200, "<html><body><h1>Service Unavailable</h1><p>Maintenance until 6 am.</body></html>"};
  scenario.SubscriptionUser = "tallyscribe";
  scenario.SubscriptionPassword = "ts-secret";
  return scenario;
}

void ApplyScenarioJson(TScenario& scenario, const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("a scenario is a JSON object");
  // All changes go to this copy; the assignment at the end is the only write to `scenario`.
  TScenario next = scenario;
  if (json.contains("vendor")) {
    const Json& vendor = json["vendor"];
    // get<std::string> throws when "path" is not a string, before anything is committed.
    if (vendor.contains("path")) next.VendorPath = NormalisePath(vendor["path"].get<std::string>());
    if (vendor.contains("accounts")) {
      // The account list is replaced as a whole, not merged; at() throws when "user" or "password"
      // is missing, and "id_length" defaults to 0.
      next.Accounts.clear();
      for (const auto& account : vendor["accounts"]) {
        next.Accounts.push_back({account.at("user").get<std::string>(),
                                 account.at("password").get<std::string>(),
                                 account.value("id_length", size_t{0})});
      }
    }
  }
  if (json.contains("reports")) next.Reports = ReportRulesFromJson(json["reports"]);
  if (json.contains("portal")) {
    const Json& portal = json["portal"];
    if (portal.contains("path")) next.PortalPath = NormalisePath(portal["path"].get<std::string>());
    if (portal.contains("answers")) {
      next.PortalAnswers.clear();
      for (const auto& [id, answer] : portal["answers"].items()) {
        // "status" defaults to 200; a missing "body" is null and Text turns it into an empty
        // string.
        next.PortalAnswers[id] = {answer.value("status", 200), Text(answer.value("body", Json()))};
      }
    }
    if (portal.contains("credits")) {
      // Every practice's purchase list is replaced, including practices the JSON leaves out.
      next.Credits.clear();
      for (const auto& [id, purchases] : portal["credits"].items()) {
        auto& list = next.Credits[id];
        for (const auto& p : purchases) {
          list.push_back({Text(p.value("ID", Json())), Text(p.value("Note", Json())),
                          Text(p.value("PurchaseDate", Json())),
                          Text(p.value("Quantity", Json()))});
        }
      }
    }
  }
  if (json.contains("subscriptions")) {
    const Json& subscriptions = json["subscriptions"];
    if (subscriptions.contains("path")) {
      next.SubscriptionPath = NormalisePath(subscriptions["path"].get<std::string>());
    }
    // Unlike the lists, these two fields merge one by one: an absent "user" or "password" keeps
    // the current value.
    next.SubscriptionUser = subscriptions.value("user", next.SubscriptionUser);
    next.SubscriptionPassword = subscriptions.value("password", next.SubscriptionPassword);
  }
  if (json.contains("faults")) {
    // Only the scenario's fault list changes here; ServeControl copies it into the live fault
    // table.
    next.Faults.clear();
    for (const auto& fault : json["faults"]) next.Faults.push_back(FaultFromJson(fault));
  }
  scenario = std::move(next);
}

Json ScenarioToJson(const TScenario& scenario) {
  Json accounts = Json::array();
  for (const auto& account : scenario.Accounts) {
    Json item = {{"user", account.User}};
    // id_length is written only when nonzero, and the password never is.
    if (account.IDLength > 0) item["id_length"] = account.IDLength;
    accounts.push_back(item);
  }
  Json credits = Json::object();
  for (const auto& [id, purchases] : scenario.Credits) {
    Json list = Json::array();
    for (const auto& p : purchases) {
      list.push_back({{"ID", p.ID},
                      {"Note", p.Note},
                      {"PurchaseDate", p.PurchaseDate},
                      {"Quantity", p.Quantity}});
    }
    credits[id] = list;
  }
  Json answers = Json::object();
  for (const auto& [id, answer] : scenario.PortalAnswers) {
    answers[id] = {{"status", answer.Status}, {"body", answer.Body}};
  }
  // The subscription password and the faults are not exported.
  return {{"vendor", {{"path", scenario.VendorPath}, {"accounts", accounts}}},
          {"reports", ReportRulesToJson(scenario.Reports)},
          {"portal", {{"path", scenario.PortalPath}, {"credits", credits}, {"answers", answers}}},
          {"subscriptions",
           {{"path", scenario.SubscriptionPath}, {"user", scenario.SubscriptionUser}}}};
}

}  // namespace vxsim
