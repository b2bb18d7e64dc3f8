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
  // Order ids answered to this account are this many characters long (the number, a dash and
  // filler); 0: the plain number. A vendor's ids are not bound to the width of a practice's column.
  size_t IDLength = 0;
};

struct TPurchase {
  std::string ID;
  std::string Note;
  std::string PurchaseDate;
  std::string Quantity;
};

// An answer given as it stands instead of the handler's own (raw portal answers).
struct TRawAnswer {
  int Status = 200;
  std::string Body;
};

struct TScenario {
  std::string VendorPath = "/vendor/";
  std::vector<TAccount> Accounts;
  TReportRules Reports;
  std::string PortalPath = "/portal/";
  std::map<std::string, std::vector<TPurchase>> Credits;  // by registration number
  // Answers given instead of the purchase list, by registration number (a body that is not XML,
  // an <error> document, an HTTP error status for one practice).
  std::map<std::string, TRawAnswer> PortalAnswers;
  std::string SubscriptionPath = "/tallyscribe/";
  std::string SubscriptionUser;
  std::string SubscriptionPassword;
  std::vector<TFaultRule> Faults;
};

// The scenario used without --scenario (and the base a file's sections replace).
TScenario DefaultScenario();

// Replaces the sections present in `json`: "vendor": {"path", "accounts": [{"user",
// "password", "id_length"}]}, "reports" (see ReportRulesFromJson), "portal": {"path", "credits":
// {"<id>":
// [{"ID", "Note", "PurchaseDate", "Quantity"}]}, "answers": {"<id>": {"status", "body"}}},
// "subscriptions": {"path", "user", "password"},
// "faults": [...]. Raises std::invalid_argument or nlohmann::json errors on a malformed section;
// `scenario` is then unchanged.
void ApplyScenarioJson(TScenario& scenario, const Json& json);

Json ScenarioToJson(const TScenario& scenario);

}  // namespace vxsim
