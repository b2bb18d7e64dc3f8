#pragma once

#include <string>

// Where the service keeps what it writes while it runs: the tick counter and the time of the last
// tick, the process id, the journal of vendor acceptances. Never inside the configuration file,
// so the configuration may live on a read-only /etc.
namespace zel {

// The ini key of the service's section that names the state folder outside systemd.
inline constexpr const char* kStatePathKey = "StatePath";

// The state folder of the configuration file `configFilePath`, chosen in this order:
// - $STATE_DIRECTORY, as systemd sets it for a unit with StateDirectory= (the first entry of a
//   colon-separated list);
// - `statePathKey` (the value of the key StatePath) when it is not blank; a relative value is taken
//   relative to the configuration file's folder;
// - a folder beside the configuration file named after it ("<file name>.state"), so that two
//   configurations on one host never share their state.
// Pure: looks at the environment and the texts only, touches no file. `configFilePath` must not
// be empty when the first two give nothing (raises std::invalid_argument then).
std::string StateFolderFor(const std::string& configFilePath, const std::string& statePathKey);

// Makes `folder` ready to hold private state: creates it (and its missing parents) with mode 0700
// when missing. Raises std::runtime_error naming the folder and the system's reason when it cannot
// be created, when it is not a folder, when it is a symbolic link, when it belongs to another user
// or when others than its owner may write into it. Returns the folder without a trailing slash.
std::string PreparePrivateFolder(const std::string& folder);

}  // namespace zel
