/*
 * Reads and writes the service state file as one [ServiceState] section of key=value lines, and
 * decides at a start which tick counter to carry on from. The parsing helpers turn blank or
 * unreadable text into nullopt instead of raising, so one bad entry does not stop the read. Every
 * write replaces the whole file, and every read rebuilds a TServiceState from the entries it
 * finds.
 */
#include "msgservice/cycle/service_state.h"

#include <cerrno>
#include <filesystem>

#include "msgservice/cycle/msg_service.h"
#include "zelkit/core/atomic_file.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/ini_lines.h"
#include "zelkit/core/state_folder.h"
#include "zelkit/core/text.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSection = "ServiceState";
constexpr const char* kCounterKey = "TIMER_ITERATION";
constexpr const char* kFromConfigurationKey = "TimerIterationFromConfiguration";
constexpr const char* kProcessKey = "ProcessId";
constexpr const char* kHostKey = "Host";
constexpr const char* kStartedKey = "Started";
constexpr const char* kLastTickEndedKey = "LastTickEnded";
constexpr const char* kLastTickMillisecondsKey = "LastTickMilliseconds";
constexpr const char* kStoppedKey = "Stopped";
// How times are written: the system's fixed form, which ParseDateTime reads.
constexpr const char* kTimeFormat = "mm/dd/yyyy hh:nn:ss.zzz";

// For example, "12x" gives nullopt, because stoll uses 2 of the 3 characters; overflow also gives
// nullopt, since stoll raises on it.
std::optional<int64_t> WholeNumber(const std::string& text) {
  const std::string trimmed = zel::Trim(text);
  if (trimmed.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const int64_t value = std::stoll(trimmed, &used);
    if (used == trimmed.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<zel::TDateTime> Time(const std::string& text) {
  if (zel::Trim(text).empty()) return std::nullopt;
  try {
    return zel::ParseDateTime(zel::Trim(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An absent time is written as empty text, which Time reads back as nullopt.
std::string TimeText(const std::optional<zel::TDateTime>& time) {
  return time ? zel::FormatDateTime(kTimeFormat, *time) : std::string();
}

}  // namespace

// StatePath is read with an empty default from the service's own section.
std::string ConfiguredStateFolder(const std::string& configFile) {
  const zel::TIniFile ini(configFile);
  return zel::StateFolderFor(configFile,
                             ini.ReadString(zel::kOwnKeysSection, zel::kStatePathKey, ""));
}

std::optional<TServiceState> ReadServiceState(const std::string& folder) {
  const std::string file = (fs::path(folder) / kServiceStateFile).string();
  std::error_code ec;
  // When existence cannot be checked (ec set), reading is still attempted.
  if (!fs::exists(file, ec) && !ec) return std::nullopt;
  TServiceState state;
  bool any = false;
  for (const zel::TIniLine& line : zel::ReadIniLines(file)) {
    // Entries of other sections and unknown keys are skipped; for a duplicate key, the later line
    // wins.
    if (line.kind != zel::TIniLine::TKind::kEntry || !zel::SameText(line.section, kSection)) {
      continue;
    }
    any = true;
    const std::string& v = line.value;
    if (zel::SameText(line.key, kCounterKey)) {
      state.tickCounter = WholeNumber(v);
    } else if (zel::SameText(line.key, kFromConfigurationKey)) {
      // A blank value stays nullopt, which is how an absent configuration value is written.
      if (!v.empty()) state.counterFromConfiguration = v;
    } else if (zel::SameText(line.key, kProcessKey)) {
      // An unreadable process id or duration reads as 0.
      state.processId = WholeNumber(v).value_or(0);
    } else if (zel::SameText(line.key, kHostKey)) {
      state.host = v;
    } else if (zel::SameText(line.key, kStartedKey)) {
      state.started = Time(v);
    } else if (zel::SameText(line.key, kLastTickEndedKey)) {
      state.lastTickEnded = Time(v);
    } else if (zel::SameText(line.key, kLastTickMillisecondsKey)) {
      state.lastTickMilliseconds = WholeNumber(v).value_or(0);
    } else if (zel::SameText(line.key, kStoppedKey)) {
      state.stopped = Time(v);
    }
  }
  // A file that is present but has no entry in the section raises instead of counting as no state.
  if (!any) throw zel::Exception(file + " holds no service state");
  return state;
}

void WriteServiceState(const std::string& folder, const TServiceState& state) {
  const std::string file = (fs::path(folder) / kServiceStateFile).string();
  // The whole text is built first and then written with a single ReplaceFileAtomically call.
  std::string text =
      "; Written by the service while it runs. To set the tick counter, change TIMER_ITERATION\n"
      "; in the configuration file: the service takes it over at its next start.\n[" +
      std::string(kSection) + "]\n";
  const auto line = [&text](const char* key, const std::string& value) {
    text += std::string(key) + "=" + value + "\n";
  };
  // An absent counter is written as an empty value, which WholeNumber reads back as nullopt.
  line(kCounterKey, state.tickCounter ? std::to_string(*state.tickCounter) : "");
  line(kFromConfigurationKey, state.counterFromConfiguration.value_or(""));
  line(kProcessKey, std::to_string(state.processId));
  line(kHostKey, state.host);
  line(kStartedKey, TimeText(state.started));
  line(kLastTickEndedKey, TimeText(state.lastTickEnded));
  line(kLastTickMillisecondsKey, std::to_string(state.lastTickMilliseconds));
  line(kStoppedKey, TimeText(state.stopped));
  zel::ReplaceFileAtomically(file, text);
}

bool TakeOverTickCounter(TServiceState& state, bool stateFound,
                         const std::optional<std::string>& configured) {
  std::optional<std::string> value = configured;
  // A configured value that is not a whole number counts as absent.
  if (value && !WholeNumber(*value)) value.reset();
  // For example, when the recorded value is "500" and the configuration still says "500", nothing
  // is taken; when the operator sets "0", it is taken, the counter becomes 0, and the function
  // returns true.
  const bool take = !stateFound || !state.tickCounter || value != state.counterFromConfiguration;
  // The value is recorded even when it is not taken, so an unchanged key is not taken again at the
  // next start.
  state.counterFromConfiguration = value;
  if (!take) return false;
  // An operator who removed the key leaves the counter where it is.
  if (!value && stateFound && state.tickCounter) return false;
  // When there is no state or no counter and no configured value, the counter starts at -1 and the
  // function returns false.
  state.tickCounter = value ? *WholeNumber(*value) : -1;
  return value.has_value();
}

}  // namespace vx
