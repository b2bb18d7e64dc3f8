#pragma once

#include <span>
#include <string_view>

#include "zelkit/core/config_path.h"

// Every section and key of the site configuration file (vxsetup.ini) that this program reads, with
// its kind and documented default: the one list the configuration check, the service's start, the
// sample file and the documentation are held against. A key read anywhere in the program must be
// listed here, or a configuration that sets it is refused as holding an unknown key.
namespace vx {

// What a key's value must look like. A key that is absent keeps its default; a key that is
// present must be of its kind (an empty value included, unless the kind allows it).
enum class TKeyKind {
  kText,              // anything, empty included
  kFolder,            // a folder path (empty: the default)
  kFile,              // a readable file (empty: none)
  kInteger,           // a whole number, decimal or hexadecimal after "0x" or "$"
  kCount,             // a whole number, 0 or more
  kPositive,          // a whole number, 1 or more
  kPort,              // a whole number from 1 to 65535
  kBoolean,           // 0 or 1 (any whole number: not 0 is on), true/false, yes/no
  kLevel,             // FATAL, ERROR, WARN, INFO, DEBUG or TRACE, any letter case
  kChoice,            // one of `choices` ("a|b|c"), any letter case
  kExactChoice,       // one of `choices`, exactly as written there
  kHostPort,          // host:port ([address]:port for IPv6; port 0: a free one); empty: off
  kUrl,               // an http:// or https:// address with a host (empty: none)
  kCloudPassword,     // the "cloud:" form of VX_Msg_Service encrypt-password (empty: none)
  kDatabasePassword,  // the "current:" form, or the older "on-premise:" form (empty: none)
};

struct TConfigKey {
  std::string_view section;
  // The key's name; for a family of keys (`family` true) the text each name contains, with this
  // letter case ("LoggingLevel" in LoggingLevel.TVXMsgService).
  std::string_view name;
  TKeyKind kind;
  // The value used when the key is absent, as the documentation gives it ("" for empty).
  std::string_view defaultValue;
  // For kChoice and kExactChoice: the values allowed, separated by "|".
  std::string_view choices = {};
  bool family = false;
};

// The sections of the file, as the program names them.
inline constexpr std::string_view kSectionIB = "IB";
inline constexpr std::string_view kSectionSystem = "SYSTEM";
// The service's own keys and the logger's (this literal, whatever the binary is called).
inline constexpr std::string_view kSectionService = zel::kOwnKeysSection;
// The toolkit's plain service module (named after the executable without extension).
inline constexpr std::string_view kSectionServiceModule = "VX_Msg_Service";

// Every key, grouped by section in the order the documentation lists them.
std::span<const TConfigKey> ConfigKeys();

// The key of `section` that `name` names (letter case ignored, as the reader does; a family
// matches any name containing its text), or nullptr.
const TConfigKey* FindConfigKey(std::string_view section, std::string_view name);

// The section name as listed (for instance "IB" for "ib"), or empty when no key lives there.
std::string_view KnownSection(std::string_view section);

}  // namespace vx
