/*
 * Serves the simulated vendor's order and report pages from the shared simulator state. Both
 * handlers read the scenario from TSimState once and find the caller's account in it through
 * FindAccount. They then check the page's own form fields, and any failure returns through
 * Rejected with an XML body naming the problem. HandleOrderPost stores each accepted order in
 * state.Orders() together with the scenario's report timeline. HandleReportRequest later finds
 * that order by id and picks the timeline step for the time elapsed on the simulator's clock.
 */
#include "tools/sim/vendor_handlers.h"

#include "tools/sim/order_checks.h"
#include "zelkit/core/text.h"

namespace vxsim {

namespace {

const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Sets only the body, so status and content type stay at TAnswer's defaults. Only text is escaped;
// root and tag are written as given, so callers pass fixed element names.
TAnswer Rejected(const std::string& root, const std::string& tag, const std::string& text) {
  TAnswer answer;
  answer.Body = kXmlDeclaration + ("<" + root + ">\r\n  <Status>Rejected</Status>\r\n  <" + tag +
                                   ">" + zel::XmlText(text) + "</" + tag + ">\r\n</" + root + ">");
  return answer;
}

// The account named by the form, or an error text.
const TAccount* FindAccount(const TScenario& scenario, const TFields& fields, std::string& error) {
  const std::string* user = FindField(fields, "UserName");
  const std::string* password = FindField(fields, "UserPassword");
  if (user == nullptr || password == nullptr || user->empty()) {
    error = "UserName and UserPassword are required";
    return nullptr;
  }
  for (const auto& account : scenario.Accounts) {
    if (account.User == *user && account.Password == *password) return &account;
  }
  error = "Invalid UserName or UserPassword";
  return nullptr;
}

// The id answered for a new order of `account`: the book's number, padded to the account's id
// length.
std::string OrderID(const std::string& number, const TAccount& account) {
  std::string id = number;
  if (id.size() >= account.IDLength) return id;
  id += '-';
  for (char filler = 'a'; id.size() < account.IDLength; filler = filler == 'z' ? 'a' : filler + 1) {
    id += filler;
  }
  return id;
}

}  // namespace

TAnswer HandleOrderPost(TSimState& state, const std::string& type, const TFields& fields) {
  const auto scenario = state.Scenario();
  std::string error;
  const TAccount* account = FindAccount(*scenario, fields, error);
  if (account == nullptr) return Rejected("OrderResponse", "Error", error);
  const std::string* postWay = FindField(fields, "PostWay");
  // The comparison is case-sensitive, so "SYNC" is refused.
  if (postWay == nullptr || *postWay != "sync") {
    return Rejected("OrderResponse", "Error", "PostWay must be sync");
  }
  const std::string* xml = FindField(fields, "XMLPost");
  if (xml == nullptr || xml->empty()) {
    return Rejected("OrderResponse", "Error", "No order document in XMLPost");
  }

  TOrderCheck check = CheckOrder(type, *xml);
  if (!check.Ok) {
    // The element name follows the checker's verdict: Exception when check.IsException is set,
    // Error otherwise, with the same text either way.
    return Rejected("OrderResponse", check.IsException ? "Exception" : "Error", check.Text);
  }
  // A rule that does not reject still matters: its message is added as an <Error> inside the
  // Accepted answer below.
  const TReportRule* rule = scenario->Reports.AcceptanceFor(type, check.Recipients);
  if (rule != nullptr && rule->Acceptance == TAcceptance::Reject) {
    return Rejected("OrderResponse", "Error", rule->Message);
  }

  TOrder order;
  order.ID = OrderID(state.Orders().NextID(), *account);
  order.Type = type;
  order.Account = account->User;
  order.AcceptedAt = state.Now();
  order.Recipients = check.Recipients;
  // Recipients is copied before Details is moved. The recipient count and id are saved before the
  // order itself is moved into the store.
  order.Details = std::move(check.Details);
  order.Timeline = scenario->Reports.TimelineFor(type, order.Recipients);
  const size_t recipients = order.Recipients.size();
  const std::string id = order.ID;
  state.Orders().Add(std::move(order));

  TAnswer answer;
  std::string body =
      std::string(kXmlDeclaration) + "<OrderResponse>\r\n  <Status>Accepted</Status>\r\n";
  if (rule != nullptr) body += "  <Error>" + zel::XmlText(rule->Message) + "</Error>\r\n";
  // EB answers carry OrderID and RecipientCount, and every other type carries only transactionID.
  // These match the id field names HandleReportRequest reads per type.
  if (type == "EB") {
    body += "  <OrderID>" + id + "</OrderID>\r\n  <RecipientCount>" + std::to_string(recipients) +
            "</RecipientCount>\r\n";
  } else {
    body += "  <transactionID>" + id + "</transactionID>\r\n";
  }
  body += "</OrderResponse>";
  answer.Body = std::move(body);
  return answer;
}

TAnswer HandleReportRequest(TSimState& state, const std::string& type, const TFields& fields) {
  const auto scenario = state.Scenario();
  std::string error;
  const TAccount* account = FindAccount(*scenario, fields, error);
  if (account == nullptr) return Rejected("ReportResponse", "Error", error);
  const std::string* returnType = FindField(fields, "ReturnType");
  if (returnType == nullptr || *returnType != "XML") {
    return Rejected("ReportResponse", "Error", "ReturnType must be XML");
  }
  // The id field name depends on the type, and the other name is recorded so that sending both
  // fields can be refused.
  const char* keyName = type == "EB" ? "OrderID" : "Unqid";
  const char* otherName = type == "EB" ? "Unqid" : "OrderID";
  const std::string* key = FindField(fields, keyName);
  if (key == nullptr || key->empty()) {
    return Rejected("ReportResponse", "Error", std::string("Missing ") + keyName);
  }
  // The other id field is refused whenever it is present, even when it is empty.
  if (FindField(fields, otherName) != nullptr) {
    return Rejected("ReportResponse", "Error",
                    std::string(otherName) + " is not used for " + type + " reports");
  }

  const std::optional<TOrder> order = state.Orders().Find(*key);
  // An unknown id and another account's order get the same text, so the answer does not tell the
  // two apart.
  if (!order || order->Account != account->User) {
    return Rejected("ReportResponse", "Error", "No order " + *key + " for this account");
  }
  if (order->Type != type) {
    return Rejected("ReportResponse", "Error", "Order " + *key + " is not a " + type + " order");
  }
  // Find returned a copy, so the counter and last outcome are updated in the store by id. The
  // local order keeps its earlier values, which the answer below uses.
  const TReportStep step = StepAt(order->Timeline, state.Now() - order->AcceptedAt);
  state.Orders().Update(order->ID, [&step](TOrder& o) {
    ++o.ReportRequests;
    o.LastOutcome = OutcomeName(step.Outcome);
  });
  TAnswer answer;
  // Only a Raw step overrides the status; every other outcome keeps the default.
  if (step.Outcome == TOutcome::Raw) answer.Status = step.Status;
  answer.Body = ReportAnswer(type, order->ID,
                             order->Recipients.empty() ? std::string() : order->Recipients.front(),
                             order->Recipients.size(), step);
  return answer;
}

}  // namespace vxsim
