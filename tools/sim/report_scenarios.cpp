/*
 * Reads, writes and applies the scenario rules that decide how the simulated vendor answers an
 * order and how its delivery report changes over time. The FromJson functions turn JSON into
 * steps, timelines and rule sets, and the ToJson functions write them back. DefaultReportRules
 * builds the demo set from embedded JSON through the same parser. When an order arrives,
 * AcceptanceFor picks a warning or rejection and TimelineFor picks its timeline. On each report
 * request, StepAt picks the step in force for the order's age and ReportAnswer renders it as the
 * vendor's XML for the message type.
 */
#include "tools/sim/report_scenarios.h"

#include <fnmatch.h>

#include <algorithm>
#include <stdexcept>

#include "zelkit/core/text.h"

namespace vxsim {

namespace {

// A function-local static, built on first use. Both StepFromJson's lookup and OutcomeName's
// reverse scan read this one table, so the JSON outcome words stay in step both ways.
const std::map<std::string, TOutcome>& OutcomeNames() {
  static const std::map<std::string, TOutcome> names = {{"pending", TOutcome::Pending},
                                                        {"live", TOutcome::Live},
                                                        {"voicemail", TOutcome::VoiceMail},
                                                        {"sent", TOutcome::Sent},
                                                        {"error", TOutcome::Error},
                                                        {"never", TOutcome::Never},
                                                        {"raw", TOutcome::Raw}};
  return names;
}

bool Glob(const std::string& pattern, const std::string& text) {
  // An empty pattern matches anything. With flags 0, "*" also crosses "/" and letter case counts,
  // so "*0002" matches "5550002" but "*@Bounce.example.com" does not match a lower-case address.
  return pattern.empty() || fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// A missing or null key gives the fallback, and a string is returned unquoted. Any other JSON
// value comes back as its dump, so "keypress": 1 reads as "1".
std::string Text(const Json& json, const char* key, const std::string& fallback = "") {
  if (!json.contains(key) || json[key].is_null()) return fallback;
  if (json[key].is_string()) return json[key].get<std::string>();
  return json[key].dump();
}

}  // namespace

// A reverse lookup by linear scan. Every enum value is in the table, so the "pending" fallback is
// reached only for a value outside the enum.
std::string OutcomeName(TOutcome outcome) {
  for (const auto& [name, value] : OutcomeNames()) {
    if (value == outcome) return name;
  }
  return "pending";
}

TReportStep StepFromJson(const Json& json) {
  TReportStep step;
  // A missing "after" means from acceptance on; a missing "outcome" means pending.
  step.After = json.value("after", 0.0);
  const std::string name = json.value("outcome", std::string("pending"));
  const auto found = OutcomeNames().find(name);
  if (found == OutcomeNames().end())
    throw std::invalid_argument("unknown outcome \"" + name + "\"");
  step.Outcome = found->second;
  step.KeyPress = Text(json, "keypress");
  // The default "Delivery failed" from TReportStep survives when "error" is absent.
  step.ErrorText = Text(json, "error", step.ErrorText);
  step.JobID = json.value("job_id", 0L);
  step.Body = Text(json, "body");
  step.Status = json.value("status", 200);
  return step;
}

Json StepToJson(const TReportStep& step) {
  Json json = {{"after", step.After}, {"outcome", OutcomeName(step.Outcome)}};
  // A Live step always gets a keypress key, even an empty one; other outcomes get it only when one
  // is set.
  if (step.Outcome == TOutcome::Live || !step.KeyPress.empty()) json["keypress"] = step.KeyPress;
  // error/job_id are written only for Error steps and body/status only for Raw steps. The values
  // that other steps hold in these fields are dropped, and reading the JSON back restores the
  // defaults.
  if (step.Outcome == TOutcome::Error) {
    json["error"] = step.ErrorText;
    json["job_id"] = step.JobID;
  }
  if (step.Outcome == TOutcome::Raw) {
    json["body"] = step.Body;
    json["status"] = step.Status;
  }
  return json;
}

TTimeline TimelineFromJson(const Json& json) {
  TTimeline timeline;
  // An array gives one step per item and an object gives a single step; anything else throws.
  if (json.is_array()) {
    for (const auto& item : json) timeline.push_back(StepFromJson(item));
  } else if (json.is_object()) {
    timeline.push_back(StepFromJson(json));
  } else {
    throw std::invalid_argument("a timeline is an array of steps or one step");
  }
  // The sort is stable, so steps with equal After keep their file order. This matters because
  // StepAt takes the later of them: [{after 0, pending}, {after 0, sent}] is sent from age 0.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const TReportStep& a, const TReportStep& b) { return a.After < b.After; });
  return timeline;
}

Json TimelineToJson(const TTimeline& timeline) {
  Json json = Json::array();
  for (const auto& step : timeline) json.push_back(StepToJson(step));
  return json;
}

// Keeps the last step whose After is at most the age. With a sorted timeline of 0 pending and 120
// live, age 119.9 gives pending and age 120 gives live. An empty timeline, or an age before the
// first step, gives a default Pending step.
TReportStep StepAt(const TTimeline& timeline, double ageSeconds) {
  TReportStep current;  // pending
  for (const auto& step : timeline) {
    if (step.After <= ageSeconds) current = step;
  }
  return current;
}

namespace {

bool RuleMatches(const TReportRule& rule, const std::string& type,
                 const std::vector<std::string>& recipients) {
  // An empty Type matches any type. An empty Recipient matches even an order with no recipients;
  // otherwise at least one recipient must fit the glob.
  if (!rule.Type.empty() && rule.Type != type) return false;
  if (rule.Recipient.empty()) return true;
  for (const auto& recipient : recipients) {
    if (Glob(rule.Recipient, recipient)) return true;
  }
  return false;
}

}  // namespace

const TReportRule* TReportRules::AcceptanceFor(const std::string& type,
                                               const std::vector<std::string>& recipients) const {
  for (const auto& rule : Rules) {
    // Accept rules are skipped, so an "ok" rule that only sets a timeline does not stop a later
    // warning or rejection from applying. The returned pointer points into Rules.
    if (rule.Acceptance != TAcceptance::Accept && RuleMatches(rule, type, recipients)) return &rule;
  }
  return nullptr;
}

TTimeline TReportRules::TimelineFor(const std::string& type,
                                    const std::vector<std::string>& recipients) const {
  // The first matching rule that says something about the report decides.
  for (const auto& rule : Rules) {
    // Rules without a timeline, such as the plain reject and warning rules, are passed over here.
    // Acceptance and timeline can therefore come from different rules.
    if (rule.Timeline && RuleMatches(rule, type, recipients)) return *rule.Timeline;
  }
  // With no matching rule, the type's default applies. A type missing from Defaults gets a single
  // Never step, so its report never exists.
  const auto found = Defaults.find(type);
  if (found != Defaults.end()) return found->second;
  TReportStep never;
  never.Outcome = TOutcome::Never;
  return {never};
}

TReportRules ReportRulesFromJson(const Json& json) {
  TReportRules rules;
  // An object without an "outcome" key is a per-type map (an empty {} sets no types). An array, or
  // an object that is one step, is copied to all four types.
  if (json.contains("default")) {
    const Json& defaults = json["default"];
    if (defaults.is_object() && !defaults.contains("outcome")) {
      for (const auto& [type, timeline] : defaults.items()) {
        rules.Defaults[type] = TimelineFromJson(timeline);
      }
    } else {
      const TTimeline timeline = TimelineFromJson(defaults);
      for (const char* type : {"VT", "ET", "EB", "MT"}) rules.Defaults[type] = timeline;
    }
  }
  // A missing "rules" key gives no rules, and a missing "accept" means "ok".
  for (const auto& item : json.value("rules", Json::array())) {
    TReportRule rule;
    rule.Type = item.value("type", std::string());
    rule.Recipient = item.value("recipient", std::string());
    const std::string accept = item.value("accept", std::string("ok"));
    if (accept == "ok") {
      rule.Acceptance = TAcceptance::Accept;
    } else if (accept == "warning") {
      rule.Acceptance = TAcceptance::Warn;
    } else if (accept == "reject") {
      rule.Acceptance = TAcceptance::Reject;
    } else {
      throw std::invalid_argument("unknown accept \"" + accept + "\"");
    }
    rule.Message = item.value("message", std::string());
    // A present but empty "timeline" array still counts as a rule timeline. TimelineFor returns
    // it, and StepAt then stays Pending forever.
    if (item.contains("timeline")) rule.Timeline = TimelineFromJson(item["timeline"]);
    rules.Rules.push_back(std::move(rule));
  }
  return rules;
}

Json ReportRulesToJson(const TReportRules& rules) {
  Json defaults = Json::object();
  for (const auto& [type, timeline] : rules.Defaults) defaults[type] = TimelineToJson(timeline);
  Json list = Json::array();
  for (const auto& rule : rules.Rules) {
    Json item = {{"type", rule.Type}, {"recipient", rule.Recipient}};
    // The enum is written back with the same words the parser accepts.
    item["accept"] = rule.Acceptance == TAcceptance::Accept ? "ok"
                     : rule.Acceptance == TAcceptance::Warn ? "warning"
                                                            : "reject";
    if (!rule.Message.empty()) item["message"] = rule.Message;
    if (rule.Timeline) item["timeline"] = TimelineToJson(*rule.Timeline);
    list.push_back(item);
  }
  // Defaults are always written as a per-type object, so a single shared default reads back as
  // four equal per-type timelines.
  return {{"default", defaults}, {"rules", list}};
}

TReportRules DefaultReportRules() {
  // Everything is pending for two minutes, then delivered; a few recipient patterns give the
  // other outcomes so a demo shows each of them.
  static const char* kDefaults = R"({
    "default": {
      "VT": [{"after": 0, "outcome": "pending"}, {"after": 120, "outcome": "live", "keypress": "1"}],
      "ET": [{"after": 0, "outcome": "pending"}, {"after": 120, "outcome": "sent"}],
      "EB": [{"after": 0, "outcome": "pending"}, {"after": 120, "outcome": "sent"}],
      "MT": [{"after": 0, "outcome": "pending"}, {"after": 120, "outcome": "sent"}]
    },
    "rules": [
      {"recipient": "*0002", "timeline": [{"after": 120, "outcome": "live", "keypress": "2"}]},
      {"recipient": "*0003", "timeline": [{"after": 120, "outcome": "voicemail"}]},
      {"recipient": "*0004", "timeline": [{"after": 120, "outcome": "live", "keypress": ""}]},
      {"recipient": "*0005", "timeline": [{"after": 60, "outcome": "error",
                                           "error": "Number disconnected", "job_id": 4005}]},
      {"recipient": "*0006", "accept": "reject", "message": "Number is on the do-not-call list"},
      {"recipient": "*0007", "accept": "warning", "message": "Caller ID not verified"},
      {"recipient": "*0009", "timeline": [{"after": 0, "outcome": "never"}]},
      {"recipient": "*@bounce.example.com",
       "timeline": [{"after": 60, "outcome": "error", "error": "Mailbox unavailable",
                     "job_id": 5150}]},
      {"recipient": "*@never.example.com", "timeline": [{"after": 0, "outcome": "never"}]},
      {"recipient": "*@reject.example.com", "accept": "reject", "message": "Invalid recipient domain"}
    ]
  })";
  // The text is parsed again on every call, and each call returns an independent copy.
  return ReportRulesFromJson(Json::parse(kDefaults));
}

std::string ReportAnswer(const std::string& type, const std::string& id,
                         const std::string& recipient, size_t recipientCount,
                         const TReportStep& step) {
  // Only Body is used here; a Raw step's Status is not read by this function.
  if (step.Outcome == TOutcome::Raw) return step.Body;
  const std::string e = zel::XmlText(recipient);
  const bool failed = step.Outcome == TOutcome::Error;
  // An empty error element in a good report, as the vendor writes it; the engine must read it as
  // "no error".
  const std::string error =
      failed ? "<Error>" + zel::XmlText(step.ErrorText) + "</Error>" : "<Error></Error>";
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  if (type == "VT") {
    std::string status, method, keys;
    // Live and Sent both become Sent / Live with the step's KeyPress. VoiceMail is Sent / Voice
    // Mail with no key, Error is Failed, and Pending is In Progress. Never leaves the fields
    // empty, but they are not written for it.
    switch (step.Outcome) {
      case TOutcome::Live:
      case TOutcome::Sent:
        status = "Sent", method = "Live", keys = step.KeyPress;
        break;
      case TOutcome::VoiceMail:
        status = "Sent", method = "Voice Mail";
        break;
      case TOutcome::Error:
        status = "Failed";
        break;
      case TOutcome::Pending:
        status = "In Progress";
        break;
      case TOutcome::Never:
      case TOutcome::Raw:
        break;
    }
    body += "<VoiceReport>\r\n  <Unqid>" + zel::XmlText(id) + "</Unqid>\r\n  <Phone>" + e +
            "</Phone>\r\n";
    // A Never step gives a report with only Unqid and Phone and no status.
    if (step.Outcome != TOutcome::Never) {
      body += "  <Status>" + status + "</Status>\r\n  <DeliveryMethod>" + method +
              "</DeliveryMethod>\r\n  <KeyPress>" + zel::XmlText(keys) + "</KeyPress>\r\n";
      // Attempts is 0 only while pending, otherwise 1.
      body += "  <Attempts>" + std::string(step.Outcome == TOutcome::Pending ? "0" : "1") +
              "</Attempts>\r\n  " + (failed ? error : "<Error />") + "\r\n";
      if (failed) body += "  <JobID>" + std::to_string(step.JobID) + "</JobID>\r\n";
    }
    body += "</VoiceReport>";
    return body;
  }
  // Error maps to Failed and Pending to Queued; Live, VoiceMail and Sent all map to Sent. Raw has
  // already returned and Never writes no status.
  const std::string status = step.Outcome == TOutcome::Error     ? "Failed"
                             : step.Outcome == TOutcome::Pending ? "Queued"
                                                                 : "Sent";
  if (type == "EB") {
    body += "<BroadcastReport>\r\n  <OrderID>" + zel::XmlText(id) + "</OrderID>\r\n";
    if (step.Outcome != TOutcome::Never) {
      // A broadcast counts as all delivered once Sent and none otherwise: 25 recipients while
      // Queued give Recipients 25 and Delivered 0.
      const size_t delivered = status == "Sent" ? recipientCount : 0;
      body += "  <JobStatus>" + status + "</JobStatus>\r\n  <Recipients>" +
              std::to_string(recipientCount) + "</Recipients>\r\n  <Delivered>" +
              std::to_string(delivered) + "</Delivered>\r\n  " + error + "\r\n";
    }
    body += "</BroadcastReport>";
    return body;
  }
  // ET and MT: the job id is the vendor's OrderID element, present in every report.
  const char* root = type == "ET" ? "EmailReport" : "TextReport";
  const char* to = type == "ET" ? "EmailTo" : "CellPhoneNumber";
  body += std::string("<") + root + ">\r\n  <Unqid>" + zel::XmlText(id) + "</Unqid>\r\n";
  if (step.Outcome != TOutcome::Never) {
    // OrderID is 0 unless the step failed. Then it is the step's JobID, for example 5150 under the
    // default bounce rule.
    body += "  <OrderID>" + std::to_string(failed ? step.JobID : 0) + "</OrderID>\r\n  <" + to +
            ">" + e + "</" + to + ">\r\n  <JobStatus>" + status + "</JobStatus>\r\n  " + error +
            "\r\n";
  }
  body += std::string("</") + root + ">";
  return body;
}

}  // namespace vxsim
