#include "app/check_command.h"

#include "msgservice/config/config_check.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {
namespace {

const char* SeverityName(TProblemSeverity severity) {
  return severity == TProblemSeverity::kError ? "error" : "warning";
}

// "FILE:LINE: error: TEXT"; a problem of the file as a whole is "error: TEXT" (its text names
// the file).
std::string Shown(const TConfigProblem& problem) {
  if (problem.line <= 0) return std::string(SeverityName(problem.severity)) + ": " + problem.text;
  return problem.file + ":" + std::to_string(problem.line) + ": " + SeverityName(problem.severity) +
         ": " + problem.text;
}

std::string Count(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

int RunCheck(const TCommandLine&, std::ostream& out) {
  // An operator's check leaves the service's log files alone.
  zel::IgnoreConfiguredLogWriters();
  const TConfigCheck check = CheckConfigurationFile(zel::ConfigFilePath());
  for (const TConfigProblem& problem : check.problems) out << Shown(problem) << "\n";
  const int errors = check.Errors();
  const int warnings = check.Warnings();
  out << "VX_Msg_Service check: " << check.file << ": "
      << (errors == 0 && warnings == 0 ? std::string("no problem found")
                                       : Count(errors, "error") + ", " + Count(warnings, "warning"))
      << "\n";
  return errors == 0 ? kExitOk : kExitFailure;
}

}  // namespace vx
