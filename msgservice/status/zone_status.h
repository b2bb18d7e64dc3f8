#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgservice/cycle/service_state.h"
#include "msgservice/status/practice_status.h"
#include "zelkit/core/date_time.h"

// The status of every practice this installation serves, as the status command shows it: read
// from the master's client list (or the single practice of a configuration without a master
// password), the practices' databases and the service's state folder.
namespace vx {

struct TPracticeRow {
  std::string name;          // CUSTOMER.NAME
  int32_t vxID = 0;          // CUSTOMER.CORVANE_ID
  std::string database;      // where the medical database is (server and port before it, if any)
  zel::TDateTime clientNow;  // the practice's time when it was read (ages are measured from it)
  // Empty when the database could not be opened; `error` says why.
  std::optional<TPracticeStatus> status;
  std::string error;
};

// Whether the service runs, as its state (service_state.h) tells it on this host.
enum class TServiceLiveness {
  kUnknown,    // no state, or a state that cannot be read
  kRunning,    // the process that wrote the state runs on this host
  kStopped,    // the service stopped
  kEnded,      // the process that wrote the state is gone without a stop
  kElsewhere,  // the state was written on another host: this one cannot tell
};

// The journal of acceptances in the service's state folder (acceptance_journal.h), as read
// beside the running service.
struct TJournalStatus {
  std::string file;
  // Acceptances not yet in their records: each is written at its practice's next visit.
  size_t pending = 0;
  std::string oldestAcceptedAt;  // the oldest of them, "yyyy-mm-ddThh:nn:ss.zzzZ" (UTC)
  size_t damagedLines = 0;       // lines that are not a whole entry (the service drops them)
  std::string error;             // why the file could not be read (nothing else is set then)
};

struct TZoneStatus {
  std::string configPath;
  int32_t zone = 0;
  // The service's tick counter: its state's, else TIMER_ITERATION of the configuration (what the
  // next start takes over); empty when neither has one.
  std::optional<int64_t> tickCounter;
  // The service's state folder, the state found there and what it tells.
  std::string stateFolder;
  std::optional<TServiceState> serviceState;
  std::string stateError;  // why the state could not be read
  TServiceLiveness liveness = TServiceLiveness::kUnknown;
  // Empty when the state folder is not known.
  std::optional<TJournalStatus> journal;
  zel::TDateTime readAt;  // local time of the read
  std::vector<TPracticeRow> practices;
  // Why the client list could not be built (configuration, master); empty when it was.
  std::string error;
};

// Reads the configuration file (ConfigFilePath), builds the client list as the service does and
// reads each practice's status (ReadPracticeStatus) over a connection of its own, opened and
// closed here. Every database call is bounded by DatabaseCallTimeoutSeconds, as in the service. A
// practice that cannot be reached (or whose server does not answer in time) becomes a row with
// its error; a list that cannot be built leaves `error` set and no rows. Then reads the service's
// state (ConfiguredStateFolder), tells whether the service lives (ServiceLiveness) and reads the
// journal of acceptances of the state folder without changing it. Never
// raises for database, configuration or state failures.
TZoneStatus ReadZoneStatus();

// What `state` tells of the service on this host: stopped, or else, when it was written here,
// whether its process still runs this program (by its process id and command line).
TServiceLiveness ServiceLiveness(const TServiceState& state);

// True when nothing could be read: the list could not be built, or there are practices and none
// of their databases could be read. The status command then exits with a failure.
bool NothingRead(const TZoneStatus& status);

// The readable form: a heading with the configuration, zone and tick counter, then one block per
// practice with its service row, a table of messages by kind and stage, the oldest queued
// message, the failures of the last 24 hours, the week's appointments and the credits.
std::string StatusText(const TZoneStatus& status);

// The JSON form (one object; dates "yyyy-mm-ddThh:nn:ss" in the practice's time, null when
// unknown). Documented with the status command in docs/.
std::string StatusJson(const TZoneStatus& status);

}  // namespace vx
