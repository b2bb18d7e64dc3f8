#pragma once

#include <string>

// The folders a site's files live in, as the service host and the logger find them. Stateless
// (read from the environment and the command line); safe from any thread.
namespace zel {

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

}  // namespace zel
