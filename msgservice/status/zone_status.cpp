/*
 * Builds a status report for the whole zone and renders it as text or as ordered JSON.
 * ReadZoneStatus builds the practice list from the configuration, reads the service's saved state
 * and its acceptance journal, then reads each practice's database through ReadPractice and
 * ReadPracticeStatus. Failures at each level are kept as text inside TZoneStatus instead of being
 * thrown. StatusText and StatusJson render the same TZoneStatus, using the stage arrays both for
 * the columns they show and for what counts as an "odd stage". ServiceLiveness judges whether the
 * recorded process still runs, and NothingRead tells a caller whether any data at all was
 * obtained.
 */
#include "msgservice/status/zone_status.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/acceptance_journal.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/database_bounds.h"
#include "zelkit/data/driver/call_watchdog.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_util.h"

namespace vx {
namespace drv = zel::driver;

namespace {

// A practice that cannot be reached should not hold up the others for long.
constexpr int kConnectTimeoutSeconds = 10;

// The stages shown for each kind, in the order of a message's life.
constexpr int kArchiveStages[] = {0, 1, 2, 3, 5};
// Broadcasts have no stage 3, so a broadcast stored at 3 counts as an odd stage in CountElsewhere.
constexpr int kBroadcastStages[] = {0, 1, 2, 5};

// An empty value, text that is not a number, trailing characters ("12x") or a value out of range
// all give nullopt. Trimming first lets "  42 " read as 42.
std::optional<int64_t> StoredTickCounter(const std::string& configPath) {
  const zel::TIniFile ini(configPath);
  const std::string text = zel::Trim(ini.ReadString(zel::kOwnKeysSection, kTimerIterationKey, ""));
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const int64_t value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// With server "db1", port 3306 and database "dental", this gives "db1:3306/dental". Port 0 gives
// "db1/dental", and an empty server gives just "dental", with the port ignored.
std::string Where(const drv::ConnectParams& params) {
  std::string where = params.server.empty() ? std::string() : params.server;
  if (!where.empty() && params.port != 0) where += ":" + std::to_string(params.port);
  return where.empty() ? params.database : where + "/" + params.database;
}

// Whether process `pid` runs this program: it exists (a process of another user included) and
// its command line names the program.
bool RunsThisProgram(int64_t pid) {
  // Signal 0 only probes for the process. EPERM means it exists but belongs to another user, so it
  // still counts.
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string program;
  // Reads the first NUL-terminated field of the command line, argv[0]. If /proc cannot be read,
  // `program` stays empty and the comparison fails.
  std::getline(in, program, '\0');
  return std::filesystem::path(program).filename() == zel::StripExtension(zel::ExeFileName());
}

const char* LivenessName(TServiceLiveness liveness) {
  switch (liveness) {
    case TServiceLiveness::kRunning:
      return "running";
    case TServiceLiveness::kStopped:
      return "stopped";
    case TServiceLiveness::kEnded:
      return "ended";
    case TServiceLiveness::kElsewhere:
      return "elsewhere";
    case TServiceLiveness::kUnknown:
      break;
  }
  return "unknown";
}

// `stateFolder` is set before ReadServiceState can throw, so the journal is still read when only
// the state failed. A tick counter in the state replaces the one read from the configuration. The
// journal entry is created before reading, so a read error is still reported. The oldest
// acceptance is the smallest AcceptedAt text by string comparison.
void ReadServiceStateInto(TZoneStatus& status) {
  try {
    status.stateFolder = ConfiguredStateFolder(status.configPath);
    status.serviceState = ReadServiceState(status.stateFolder);
  } catch (const std::exception& e) {
    status.stateError = e.what();
  }
  if (status.serviceState) {
    status.liveness = ServiceLiveness(*status.serviceState);
    if (status.serviceState->tickCounter) status.tickCounter = status.serviceState->tickCounter;
  }
  if (status.stateFolder.empty()) return;
  TJournalStatus& journal = status.journal.emplace();
  journal.file = status.stateFolder + "/" + kAcceptanceJournalFile;
  try {
    const TJournalContents contents = ReadJournalFile(journal.file);
    journal.pending = contents.Pending.size();
    journal.damagedLines = contents.DamagedLines.size();
    for (const auto& [key, entry] : contents.Pending) {
      if (journal.oldestAcceptedAt.empty() || entry.AcceptedAt < journal.oldestAcceptedAt) {
        journal.oldestAcceptedAt = entry.AcceptedAt;
      }
    }
  } catch (const std::exception& e) {
    journal.error = e.what();
  }
}

// "Journal of acceptances: 2 not yet in their records ..." and the like.
std::string JournalLine(const TJournalStatus& journal) {
  // A read error replaces the rest of the line, while damaged lines are appended to either the
  // "every acceptance" or the "pending" wording.
  std::string line = "Journal of acceptances " + journal.file + ": ";
  if (!journal.error.empty()) return line + "cannot be read: " + journal.error;
  if (journal.pending == 0) {
    line += "every acceptance is in its record";
  } else {
    line += std::to_string(journal.pending) +
            " accepted order(s) not yet in their records (the oldest accepted at " +
            journal.oldestAcceptedAt + "), each written at its practice's next visit";
  }
  if (journal.damagedLines > 0) {
    line += "; " + std::to_string(journal.damagedLines) + " damaged line(s)";
  }
  return line;
}

// The short connect timeout is set before Where and before the connection opens. If anything
// throws, `status` stays empty and `error` holds the message, which is how PracticeText and
// PracticeJson tell the two cases apart.
TPracticeRow ReadPractice(zel::TZelConnection& bundle, const std::string& serviceName) {
  TPracticeRow row;
  row.name = bundle.PracticeName();
  row.vxID = bundle.VX_ID();
  drv::ConnectParams params = bundle.MedicalConnection().ConnectSettings();
  params.connectTimeoutSeconds = kConnectTimeoutSeconds;
  row.database = Where(params);
  try {
    auto connection = drv::OpenConnection(params);
    // Message dates are written in the practice's time: the local clock moved by its offset.
    row.clientNow = zel::AddMinutes(bundle.MedicalConnectionOffset(), zel::TDateTime::Now());
    row.status = ReadPracticeStatus(*connection, row.clientNow, serviceName);
    connection->Close();
  } catch (const std::exception& e) {
    row.error = e.what();
  }
  return row;
}

// ISO form for JSON, with an empty text when there is no date. ShownDate gives the display form
// and "-" instead.
std::string IsoDate(const std::optional<zel::TDateTime>& value) {
  return value ? zel::FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", *value) : std::string();
}

std::string ShownDate(const std::optional<zel::TDateTime>& value) {
  return value ? zel::FormatDateTime("mm/dd/yyyy hh:nn:ss", *value) : std::string("-");
}

// "3 d 4 h", "2 h 5 min", "40 s".
std::string Age(zel::TDateTime from, zel::TDateTime to) {
  // A negative span, such as one caused by clock skew, is clamped to 0. 93784 s gives "1 d 2 h"
  // and 3725 s gives "1 h 2 min". Under an hour, leftover seconds are dropped: 125 s gives "2
  // min".
  const int64_t seconds = std::max<int64_t>(0, (to - from).TotalMilliseconds() / 1000);
  if (seconds >= 86400) {
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
  }
  if (seconds >= 3600) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  }
  if (seconds >= 60) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

int64_t AgeSeconds(zel::TDateTime from, zel::TDateTime to) {
  return std::max<int64_t>(0, (to - from).TotalMilliseconds() / 1000);
}

// A kind or stage with no entry counts as 0, since the status map holds only stages that have
// messages.
int64_t CountAt(const TPracticeStatus& status, TMessageKind kind, int stage) {
  const auto byKind = status.messages.find(kind);
  if (byKind == status.messages.end()) return 0;
  const auto byStage = byKind->second.find(stage);
  return byStage == byKind->second.end() ? 0 : byStage->second;
}

int64_t FailedRecently(const TPracticeStatus& status, TMessageKind kind) {
  const auto found = status.failedLast24Hours.find(kind);
  return found == status.failedLast24Hours.end() ? 0 : found->second;
}

// Messages at stage values the service never writes, for the "odd stage" column.
int64_t CountElsewhere(const TPracticeStatus& status, TMessageKind kind) {
  // For example, 7 archive messages at stage 4 give 7.
  const auto byKind = status.messages.find(kind);
  if (byKind == status.messages.end()) return 0;
  const bool broadcast = kind == TMessageKind::kBroadcast;
  const int* first = broadcast ? std::begin(kBroadcastStages) : std::begin(kArchiveStages);
  const int* last = broadcast ? std::end(kBroadcastStages) : std::end(kArchiveStages);
  int64_t count = 0;
  for (const auto& [stage, n] : byKind->second) {
    if (std::find(first, last, stage) == last) count += n;
  }
  return count;
}

// Right-aligns `text` in `width`: "9" at width 12 becomes 11 spaces and "9". Text as wide as the
// column or wider gets one trailing space, so neighbouring columns never touch.
std::string Column(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : std::string(width - text.size(), ' ') + text;
}

std::string ConfirmName(const std::string& status) { return status.empty() ? "(none)" : status; }

void PracticeText(const TPracticeRow& row, std::ostringstream& out) {
  out << "\nPractice " << row.name << " (VX_ID " << row.vxID << "), database " << row.database
      << "\n";
  // A practice whose database could not be opened or read shows only its error.
  if (!row.status) {
    out << "  cannot be read: " << row.error << "\n";
    return;
  }
  const TPracticeStatus& s = *row.status;
  if (s.service) {
    out << "  Service: " << (s.service->status.empty() ? "-" : s.service->status) << " at "
        << (s.service->ip.empty() ? "-" : s.service->ip) << ", last update "
        << ShownDate(s.service->lastUpdate) << ", last event "
        << (s.service->lastEventNum ? std::to_string(*s.service->lastEventNum) : "-") << "\n";
  } else {
    out << "  Service: no VXSERVICE row (the service has not started for this practice)\n";
  }
  // Two spaces plus a blank 10-wide column give the 12 characters the kind names are padded to
  // below.
  out << "  " << Column("", 10);
  for (const char* heading :
       {"queued", "accepted", "reported", "confirmed", "failed", "odd stage", "failed 24 h"}) {
    out << Column(heading, 12);
  }
  out << "\n";
  for (TMessageKind kind : kMessageKinds) {
    const bool broadcast = kind == TMessageKind::kBroadcast;
    std::string line = "  " + std::string(MessageKindName(kind));
    line += std::string(12 - line.size(), ' ');
    // Both kinds walk the archive stages so their cells line up under the same headings. The
    // broadcast "confirmed" cell shows "-".
    for (int stage : kArchiveStages) {
      const bool shown = !(broadcast && stage == 3);
      line += Column(shown ? std::to_string(CountAt(s, kind, stage)) : "-", 12);
    }
    line += Column(std::to_string(CountElsewhere(s, kind)), 12);
    line += Column(std::to_string(FailedRecently(s, kind)), 12);
    out << line << "\n";
  }
  out << "  Oldest queued message: "
      << (s.oldestQueued ? Age(*s.oldestQueued, row.clientNow) + " old (queued " +
                               ShownDate(s.oldestQueued) + ")"
                         : std::string("none"))
      << "\n";
  out << "  Appointments in the coming week:";
  if (s.appointmentsNextWeek.empty()) out << " none";
  bool first = true;
  // The map's order sorts the confirmation statuses, and the empty status is shown as "(none)",
  // for example " (none) 3, C 5".
  for (const auto& [confirm, count] : s.appointmentsNextWeek) {
    out << (first ? " " : ", ") << ConfirmName(confirm) << " " << count;
    first = false;
  }
  out << "\n  Credits recorded: " << s.credits.credits << " in " << s.credits.purchases
      << " purchase(s), last " << ShownDate(s.credits.lastPurchase) << "\n";
  for (const auto& error : s.errors) out << "  not read: " << error << "\n";
}

// "Service: running as process 1234 on host h since ..., last tick ended 5 s ago (took 80 ms)"
// and the like: what the state tells.
std::string ServiceLine(const TZoneStatus& status, zel::TDateTime now) {
  // No state means either that it could not be read, shown with its error, or that no state file
  // exists.
  if (!status.serviceState) {
    if (!status.stateError.empty())
      return "Service: its state cannot be read: " + status.stateError;
    return "Service: no state in " + status.stateFolder +
           " (the service has not run with this configuration on this host)";
  }
  const TServiceState& s = *status.serviceState;
  const std::string process = "process " + std::to_string(s.processId) + " on host " + s.host;
  const std::string lastTick = s.lastTickEnded ? "last tick ended " + Age(*s.lastTickEnded, now) +
                                                     " ago (took " +
                                                     std::to_string(s.lastTickMilliseconds) + " ms)"
                                               : std::string("no tick ended yet");
  switch (status.liveness) {
    case TServiceLiveness::kRunning:
      return "Service: running as " + process + " since " + ShownDate(s.started) + ", " + lastTick;
    case TServiceLiveness::kStopped:
      return "Service: stopped at " + ShownDate(s.stopped) + " (" + process + "), " + lastTick;
    case TServiceLiveness::kEnded:
      return "Service: not running: " + process + " ended without a stop, " + lastTick;
    case TServiceLiveness::kElsewhere:
      return "Service: runs on host " + s.host + " (its state is in " + status.stateFolder +
             "); whether it lives cannot be told from this host, " + lastTick;
    // kUnknown, and any value not listed, falls through to the tick line alone.
    case TServiceLiveness::kUnknown:
      break;
  }
  return "Service: " + lastTick;
}

nlohmann::ordered_json OptionalIso(const std::optional<zel::TDateTime>& value) {
  return value ? nlohmann::ordered_json(IsoDate(value)) : nlohmann::ordered_json(nullptr);
}

// `error` is null when the practice was read and a message otherwise, so a reader can test one
// key.
nlohmann::ordered_json PracticeJson(const TPracticeRow& row) {
  using json = nlohmann::ordered_json;
  json practice = {{"name", row.name}, {"vxId", row.vxID}, {"database", row.database}};
  if (!row.status) {
    practice["error"] = row.error;
    return practice;
  }
  const TPracticeStatus& s = *row.status;
  practice["error"] = nullptr;
  json messages = json::object();
  for (TMessageKind kind : kMessageKinds) {
    json stages = json::object();
    const bool broadcast = kind == TMessageKind::kBroadcast;
    for (int stage : kArchiveStages) {
      if (broadcast && stage == 3) continue;
      stages[StageName(stage)] = CountAt(s, kind, stage);
    }
    const auto byKind = s.messages.find(kind);
    if (byKind != s.messages.end()) {
      // Adds stages not named above without overwriting them: archive stage 4 becomes "stage 4",
      // and a broadcast count at stage 3 appears under "confirmed" because that key was skipped
      // above.
      for (const auto& [stage, n] : byKind->second) {
        if (!stages.contains(StageName(stage))) stages[StageName(stage)] = n;
      }
    }
    messages[MessageKindName(kind)] = stages;
  }
  practice["messages"] = messages;
  practice["oldestQueued"] = s.oldestQueued
                                 ? json{{"queued", IsoDate(s.oldestQueued)},
                                        {"ageSeconds", AgeSeconds(*s.oldestQueued, row.clientNow)}}
                                 : json(nullptr);
  json failed = json::object();
  for (TMessageKind kind : kMessageKinds) failed[MessageKindName(kind)] = FailedRecently(s, kind);
  practice["failedLast24Hours"] = failed;
  json appointments = json::object();
  // The empty confirmation status keeps the key "" here, unlike the "(none)" used in the text
  // form.
  for (const auto& [confirm, count] : s.appointmentsNextWeek) appointments[confirm] = count;
  practice["appointmentsNextWeek"] = appointments;
  practice["credits"] = {{"purchases", s.credits.purchases},
                         {"credits", s.credits.credits},
                         {"lastPurchase", OptionalIso(s.credits.lastPurchase)}};
  if (s.service) {
    practice["service"] = {
        {"status", s.service->status},
        {"ip", s.service->ip},
        {"lastUpdate", OptionalIso(s.service->lastUpdate)},
        {"lastEventNum", s.service->lastEventNum ? json(*s.service->lastEventNum) : json(nullptr)}};
  } else {
    practice["service"] = nullptr;
  }
  practice["unreadParts"] = s.errors;
  return practice;
}

}  // namespace

TZoneStatus ReadZoneStatus() {
  TZoneStatus status;
  status.readAt = zel::TDateTime::Now();
  // Set before anything can throw, so the error output can still name the configuration.
  status.configPath = zel::ConfigFilePath();
  try {
    // Every database call is bounded as the service bounds it: a server that does not answer
    // costs its practice one wait, not the whole command.
    auto watchdog = std::make_shared<drv::CallWatchdog>(
        zel::ReadDatabaseBounds(zel::ConfigFilePath()).callTimeout);
    zel::TZelConnectionList list(watchdog);
    // The configuration was found (and named) while the list was built.
    status.configPath = zel::ConfigFilePath();
    watchdog->SetCallBound(zel::ReadDatabaseBounds(status.configPath).callTimeout);
    status.zone = list.ZoneID();
    status.tickCounter = StoredTickCounter(status.configPath);
    ReadServiceStateInto(status);
    const std::string serviceName = zel::ExeFileName();
    for (auto& bundle : list.dbConnections) {
      status.practices.push_back(ReadPractice(*bundle, serviceName));
    }
  } catch (const std::exception& e) {
    status.error = e.what();
    // An exception with an empty message still leaves a non-empty error, which NothingRead and the
    // renderers test.
    if (status.error.empty()) status.error = "the client list could not be built";
    // Whether the service lives does not depend on the master.
    if (!status.configPath.empty() && !status.serviceState && status.stateError.empty()) {
      ReadServiceStateInto(status);
    }
  }
  return status;
}

TServiceLiveness ServiceLiveness(const TServiceState& state) {
  // A recorded stop wins over any other check. A state from another host cannot be probed locally.
  if (state.stopped) return TServiceLiveness::kStopped;
  if (state.host != zel::ComputerName()) return TServiceLiveness::kElsewhere;
  return RunsThisProgram(state.processId) ? TServiceLiveness::kRunning : TServiceLiveness::kEnded;
}

bool NothingRead(const TZoneStatus& status) {
  // A failed list counts as nothing read. An empty list does not, since there was nothing to read.
  if (!status.error.empty()) return true;
  if (status.practices.empty()) return false;
  return std::none_of(
      status.practices.begin(), status.practices.end(),
      [](const TPracticeRow& row) { return row.status && row.status->anythingRead; });
}

std::string StatusText(const TZoneStatus& status) {
  std::ostringstream out;
  out << "VX_Msg_Service status at " << zel::FormatDateTime("mm/dd/yyyy hh:nn:ss", status.readAt)
      << "\nConfiguration: " << (status.configPath.empty() ? "-" : status.configPath) << "\n";
  if (!status.error.empty()) {
    out << "The practices could not be listed: " << status.error << "\n";
    // The service line is shown only when the state folder became known before the failure.
    if (!status.stateFolder.empty()) out << ServiceLine(status, status.readAt) << "\n";
    if (status.journal) out << JournalLine(*status.journal) << "\n";
    return out.str();
  }
  out << "Zone " << status.zone << ", tick counter "
      << (status.tickCounter ? std::to_string(*status.tickCounter) : std::string("not stored yet"))
      << ", " << status.practices.size() << " practice(s)\n";
  out << ServiceLine(status, status.readAt) << "\n";
  if (status.journal) out << JournalLine(*status.journal) << "\n";
  for (const auto& row : status.practices) PracticeText(row, out);
  return out.str();
}

std::string StatusJson(const TZoneStatus& status) {
  using json = nlohmann::ordered_json;
  json out = {{"readAt", IsoDate(status.readAt)},
              {"configuration", status.configPath},
              {"error", status.error.empty() ? json(nullptr) : json(status.error)},
              {"zone", status.zone},
              {"tickCounter", status.tickCounter ? json(*status.tickCounter) : json(nullptr)}};
  json process = {{"state", LivenessName(status.liveness)},
                  {"stateFolder", status.stateFolder},
                  {"error", status.stateError.empty() ? json(nullptr) : json(status.stateError)}};
  if (const auto& s = status.serviceState) {
    process["processId"] = s->processId;
    process["host"] = s->host;
    process["started"] = OptionalIso(s->started);
    process["lastTickEnded"] = OptionalIso(s->lastTickEnded);
    process["lastTickAgeSeconds"] =
        s->lastTickEnded ? json(AgeSeconds(*s->lastTickEnded, status.readAt)) : json(nullptr);
    process["lastTickMilliseconds"] = s->lastTickMilliseconds;
    process["stopped"] = OptionalIso(s->stopped);
  }
  out["service"] = process;
  if (const auto& j = status.journal) {
    out["journal"] = {{"file", j->file},
                      {"pending", j->pending},
                      {"oldestAcceptedAt",
                       j->oldestAcceptedAt.empty() ? json(nullptr) : json(j->oldestAcceptedAt)},
                      {"damagedLines", j->damagedLines},
                      {"error", j->error.empty() ? json(nullptr) : json(j->error)}};
  } else {
    out["journal"] = nullptr;
  }
  json practices = json::array();
  for (const auto& row : status.practices) practices.push_back(PracticeJson(row));
  out["practices"] = practices;
  // Two-space indentation with non-ASCII text kept as UTF-8. Invalid UTF-8 in a database message
  // or path is replaced rather than making dump throw.
  return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vx
