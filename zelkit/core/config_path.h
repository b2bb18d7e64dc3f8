#pragma once

#include <string>

// Where the site configuration file (vxsetup.ini) is: the one path every layer reads its settings
// from, set once the file is located.
namespace zel {

// The section of the configuration file that holds the keys this system added to it (DatabaseTLS,
// AllowUntrustedCerts, the service's own keys, ...), whatever the program that reads them is
// called. The service also names its VXSERVICE row with it.
inline constexpr const char* kOwnKeysSection = "VX_Msg_Service.exe";

// Full path of the site configuration file; empty until set by the locator, by --config or by the
// service host. Set on the main thread before the service threads start; read from any thread.
std::string ConfigFilePath();
void SetConfigFilePath(std::string path);

// True when the configuration file was named on the command line (--config): the logger then
// reads its keys from that file first.
bool ConfigFileFromCommandLine();
void SetConfigFileFromCommandLine(bool value);

}  // namespace zel
