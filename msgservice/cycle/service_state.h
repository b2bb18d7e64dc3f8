#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelkit/core/date_time.h"

// What the message service keeps in its state folder while it runs (never in its configuration
// file): the tick counter, where the counter came from, which process runs the service on which
// host, and when its last tick ended. The status command reads it.
namespace vx {

// The file in the state folder; key=value lines an operator can read.
inline constexpr const char* kServiceStateFile = "service.state";

struct TServiceState {
  // The last tick's number; empty before the first start.
  std::optional<int64_t> tickCounter;
  // TIMER_ITERATION of the configuration file (the text, blanks removed) when the service last
  // took the counter over from it; empty when the key was absent then.
  std::optional<std::string> counterFromConfiguration;
  int64_t processId = 0;
  std::string host;
  // When the process started the service; when its last tick ended and how long it took; when it
  // stopped (empty while it runs, or after it ended without a stop). Local times.
  std::optional<zel::TDateTime> started;
  std::optional<zel::TDateTime> lastTickEnded;
  int64_t lastTickMilliseconds = 0;
  std::optional<zel::TDateTime> stopped;
};

// The state folder of the configuration file `configFile`: zel::StateFolderFor with the key
// StatePath of the service's section ($STATE_DIRECTORY under systemd, else StatePath, else
// "<configFile>.state"). Touches no folder. Raises what StateFolderFor raises.
std::string ConfiguredStateFolder(const std::string& configFile);

// The state in `folder`; nullopt when the folder holds none. Raises zel::Exception naming the file
// when it is there but cannot be read or is not such a file.
std::optional<TServiceState> ReadServiceState(const std::string& folder);

// Writes the state whole into `folder` (zel::ReplaceFileAtomically). Raises zel::Exception naming
// the file.
void WriteServiceState(const std::string& folder, const TServiceState& state);

// The tick counter a start carries on from, given the state found (if any) and the
// configuration's TIMER_ITERATION text (nullopt when the key is absent). The configuration's
// value is taken when there is no state yet (where earlier versions kept the counter), and when
// it differs from the value the state says was last taken (an operator set it); otherwise the
// state's counter. A value that is not a whole number counts as absent. `state` is updated:
// counter and the configuration's value recorded. Returns true when the configuration's value was
// taken.
bool TakeOverTickCounter(TServiceState& state, bool stateFound,
                         const std::optional<std::string>& configured);

}  // namespace vx
