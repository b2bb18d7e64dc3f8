#pragma once

#include <string>

// Site configuration: locating vxsetup.ini and the folder and command-line functions it uses.
namespace zel {

// Full path of the site configuration file; empty until set by the locator, by --config or by the
// service host. Set on the main thread before the service threads start; read from any thread.
std::string ConfigFilePath();
void SetConfigFilePath(std::string path);

// True when the configuration file was named on the command line (--config): the logger then
// reads its keys from that file first.
bool ConfigFileFromCommandLine();
void SetConfigFileFromCommandLine(bool value);

// Special folders: the common application-data folder (35), the local application-data folder
// (28) and the user's documents folder (5). Here: /var/lib, $XDG_DATA_HOME (else
// ~/.local/share) and $HOME, each overridable by VX_COMMON_APPDATA, VX_LOCAL_APPDATA and
// VX_DOCUMENTS. Returns empty text for any other identifier or when the folder is unknown.
inline constexpr int kCommonAppData = 35;
inline constexpr int kLocalAppData = 28;
inline constexpr int kPersonalDocuments = 5;
std::string SpecialFolder(int folderId);

// The product's program-data folder: common application data + "Halvard Software/Quillmere/",
// followed by the command-line value "ID" and "/" when that value is given.
std::string ProgramDataFolder();

// The value after "name=" of the first command-line argument (after the program name) that
// starts with it, ignoring case; at most 255 characters, trimmed; empty when none matches.
std::string CommandLineValue(const std::string& name);

}  // namespace zel
