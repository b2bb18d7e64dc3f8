#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// How the simulated vendor's delivery reports evolve: each accepted order follows a timeline of
// outcomes (pending at first, then delivered, left on voice mail, failed, ...), chosen by the
// first scenario rule that matches the order's type and recipients.
namespace vxsim {

using Json = nlohmann::ordered_json;

enum class TOutcome {
  Pending,    // the vendor is still working on it
  Live,       // call answered by a person (KeyPress holds the key pressed, or nothing)
  VoiceMail,  // message left on an answering machine
  Sent,       // e-mail or text delivered (for a call: answered live without a key)
  Error,      // delivery failed (ErrorText, JobID)
  Never,      // the vendor never has a report for it
  Raw,        // the answer is given as it stands (Body, with HTTP status Status)
};

struct TReportStep {
  double After = 0;  // seconds after acceptance from which the step is in force
  TOutcome Outcome = TOutcome::Pending;
  std::string KeyPress;
  std::string ErrorText = "Delivery failed";
  long JobID = 0;
  // Raw: the whole answer body and its HTTP status (letter cases, key presses, job ids, error
  // texts and missing tags the generated answers never show; a failing status for one order).
  std::string Body;
  int Status = 200;
};
using TTimeline = std::vector<TReportStep>;

// {"after": 30, "outcome": "live", "keypress": "1"} / {"outcome": "error", "error": "...",
// "job_id": 7} / {"outcome": "raw", "body": "<Status>SENT</Status>", "status": 200}. Outcome
// names: pending, live, voicemail, sent, error, never, raw. Raises std::invalid_argument on an
// unknown outcome.
TReportStep StepFromJson(const Json& json);
Json StepToJson(const TReportStep& step);
// An array of steps, or a single step object. Steps are sorted by After.
TTimeline TimelineFromJson(const Json& json);
Json TimelineToJson(const TTimeline& timeline);
std::string OutcomeName(TOutcome outcome);

// The step in force `ageSeconds` after acceptance: the last step whose After has passed, or a
// Pending step before the first.
TReportStep StepAt(const TTimeline& timeline, double ageSeconds);

// What the vendor answers to the order itself.
enum class TAcceptance { Accept, Warn, Reject };

struct TReportRule {
  std::string Type;       // "VT", "ET", "EB", "MT"; empty: any type
  std::string Recipient;  // glob ("*", "?", "[...]") on a phone number or address; empty: any
  TAcceptance Acceptance = TAcceptance::Accept;
  std::string Message;  // the warning (Warn) or rejection (Reject) text
  std::optional<TTimeline> Timeline;
};

struct TReportRules {
  std::vector<TReportRule> Rules;
  std::map<std::string, TTimeline> Defaults;  // per message type

  // The first rule that matches the type and a recipient (any of `recipients`) and warns or
  // rejects, or nullptr: the order is accepted plainly.
  const TReportRule* AcceptanceFor(const std::string& type,
                                   const std::vector<std::string>& recipients) const;
  // The timeline of the matching rule, else the type's default, else pending forever.
  TTimeline TimelineFor(const std::string& type, const std::vector<std::string>& recipients) const;
};

// {"default": {"VT": [...], ...} or [...] for every type, "rules": [{"type", "recipient",
// "accept": "ok"|"warning"|"reject", "message", "timeline"}]}.
TReportRules ReportRulesFromJson(const Json& json);
Json ReportRulesToJson(const TReportRules& rules);
TReportRules DefaultReportRules();

// The report answer the vendor gives for order `id` of `type` to `recipient` in `step`
// (`recipientCount` for broadcasts); a Raw step's Body as it stands. Tags are written in the
// vendor's own letter case, which is not always the case the engine asks for: the engine's tag scan
// ignores case.
std::string ReportAnswer(const std::string& type, const std::string& id,
                         const std::string& recipient, size_t recipientCount,
                         const TReportStep& step);

}  // namespace vxsim
