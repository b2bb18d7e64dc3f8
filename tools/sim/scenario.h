#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/sim/faults.h"
#include "tools/sim/report_scenarios.h"

// What the simulator plays: vendor accounts and report rules, the portal's purchase lists, the
// subscription service's credentials, and the faults to inject from the start. Read from the
// --scenario JSON file; a section present in the file replaces the default section.
namespace vxsim {

struct TAccount {
  std::string User;
  std::string Password;
};

struct TPurchase {
  std::string ID;
  std::string Note;
  std::string PurchaseDate;
  std::string Quantity;
};

struct TScenario {
  std::string VendorPath = "/vendor/";
  std::vector<TAccount> Accounts;
  TReportRules Reports;
  std::string PortalPath = "/portal/";
  std::map<std::string, std::vector<TPurchase>> Credits;  // by registration number
  std::string SubscriptionPath = "/tallyscribe/";
  std::string SubscriptionUser;
  std::string SubscriptionPassword;
  std::vector<TFaultRule> Faults;
};

// The scenario used without --scenario (and the base a file's sections replace).
TScenario DefaultScenario();

// Replaces the sections present in `json`: "vendor": {"path", "accounts": [{"user",
// "password"}]}, "reports" (see ReportRulesFromJson), "portal": {"path", "credits": {"<id>":
// [{"ID", "Note", "PurchaseDate", "Quantity"}]}}, "subscriptions": {"path", "user", "password"},
// "faults": [...]. Raises std::invalid_argument or nlohmann::json errors on a malformed section;
// `scenario` is then unchanged.
void ApplyScenarioJson(TScenario& scenario, const Json& json);

Json ScenarioToJson(const TScenario& scenario);

}  // namespace vxsim
