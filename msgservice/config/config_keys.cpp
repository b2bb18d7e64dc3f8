/*
 * Holds the program's key list as one constant array and answers lookups against it. ConfigKeys
 * hands out the whole array, FindConfigKey finds the entry that a section and key name stand for,
 * and KnownSection maps a section name to its listed spelling. Both lookups scan the array from
 * the start, so where two entries could match a name, the earlier one wins. The array's order also
 * sets the order of sections and the tie-breaks between suggestions in the configuration check.
 */
#include "msgservice/config/config_keys.h"

#include <array>

#include "zelkit/core/text.h"

namespace vx {
namespace {

using K = TKeyKind;

// Each entry gives section, name, kind and documented default, then optionally the choices and the
// family flag. Defaults are text for the documentation, not parsed values: several of them
// describe a rule, such as "the value of Workers", rather than a value. The check lists sections
// in the order their first key appears here.
constexpr std::array kKeys = {
    // The master database and the single practice's databases.
    TConfigKey{kSectionIB, "Zone", K::kInteger, "1"},
    TConfigKey{kSectionIB, "MasterProvider", K::kExactChoice, "MySQL", "MySQL|InterBase"},
    TConfigKey{kSectionIB, "NetPathMaster", K::kText, ""},
    TConfigKey{kSectionIB, "MasterDBName", K::kText, "master (MySQL), MASTER.FDB (InterBase)"},
    TConfigKey{kSectionIB, "MasterPortNumber", K::kPort, "3306"},
    TConfigKey{kSectionIB, "UsrMaster", K::kText, ""},
    TConfigKey{kSectionIB, "PwdMaster", K::kCloudPassword, ""},
    TConfigKey{kSectionIB, "NetPathMasterLog", K::kText, "the value of NetPathMaster"},
    TConfigKey{kSectionIB, "MasterLogDBName", K::kText, "BACKUPLOG.GDB"},
    TConfigKey{kSectionIB, "Provider", K::kChoice, "InterBase", "InterBase|MySQL"},
    TConfigKey{kSectionIB, "NetPathMed", K::kText, ""},
    TConfigKey{kSectionIB, "DBNameMedical", K::kText, "medical.gdb (InterBase), medical (MySQL)"},
    TConfigKey{kSectionIB, "ServerName", K::kText, ""},
    TConfigKey{kSectionIB, "PortNumber", K::kPort, "3306"},
    TConfigKey{kSectionIB, "UsrMed", K::kText, ""},
    TConfigKey{kSectionIB, "PwdMed", K::kDatabasePassword, ""},
    TConfigKey{kSectionIB, "NetPathImg", K::kText, "the value of NetPathMed"},
    TConfigKey{kSectionIB, "DBNameImage", K::kText, "docimage.gdb (InterBase), docimage (MySQL)"},
    TConfigKey{kSectionIB, "UsrImg", K::kText, "the value of UsrMed"},
    TConfigKey{kSectionIB, "PwdImg", K::kDatabasePassword, ""},
    TConfigKey{kSectionIB, "DBNameDoc", K::kText, "vxdocs.gdb (InterBase), vxdocs (MySQL)"},

    TConfigKey{kSectionSystem, "ID", K::kInteger, "-1"},
    TConfigKey{kSectionSystem, "NetPath", K::kFolder, "the executable's folder"},

    // The logger.
    TConfigKey{kSectionService, "UseTextLogger", K::kBoolean, "0"},
    TConfigKey{kSectionService, "UseConsoleLogger", K::kBoolean, "0"},
    TConfigKey{kSectionService, "UseSysLogger", K::kBoolean, "0"},
    TConfigKey{kSectionService, "UseMemoLog", K::kBoolean, "0"},
    TConfigKey{kSectionService, "DebugLevel", K::kLevel, "INFO"},
    TConfigKey{kSectionService, "LogPathOverride", K::kFolder, "logs/ in NetPath"},
    TConfigKey{kSectionService, "IncludeComputerName", K::kBoolean, "0"},
    TConfigKey{kSectionService, "SeparateLogger", K::kBoolean, "0"},
    TConfigKey{kSectionService, "useUniqueFileName", K::kBoolean, "0"},
    TConfigKey{kSectionService, "host", K::kText, ""},
    TConfigKey{kSectionService, "port", K::kPort, "514"},
    TConfigKey{kSectionService, "LoggingLevel", K::kLevel, "", {}, true},
    TConfigKey{kSectionService, "LogPersonalData", K::kBoolean, "0"},
    // The service.
    TConfigKey{kSectionService, "StatePath", K::kFolder, "<configuration file>.state"},
    TConfigKey{kSectionService, "TIMER_ITERATION", K::kInteger, "-1"},
    TConfigKey{kSectionService, "PortalURL", K::kUrl, ""},
    TConfigKey{kSectionService, "AllowUntrustedCerts", K::kBoolean, "0"},
    TConfigKey{kSectionService, "CABundle", K::kFile, ""},
    TConfigKey{kSectionService, "AllowPlainHttp", K::kBoolean, "0"},
    TConfigKey{kSectionService, "DatabaseTLS", K::kChoice, "preferred",
               "off|preferred|required|verify-full"},
    TConfigKey{kSectionService, "DatabaseTLSCA", K::kFile, ""},
    TConfigKey{kSectionService, "DatabasePageBuffers", K::kCount, "50"},
    TConfigKey{kSectionService, "DatabaseCallTimeoutSeconds", K::kPositive, "60"},
    TConfigKey{kSectionService, "ServerRetrySeconds", K::kPositive, "30"},
    TConfigKey{kSectionService, "VendorRetrySeconds", K::kCount, "60"},
    TConfigKey{kSectionService, "PoolMaxConnections", K::kCount, "4096"},
    TConfigKey{kSectionService, "PoolIdleSeconds", K::kCount, "60"},
    TConfigKey{kSectionService, "Workers", K::kPositive, "16"},
    TConfigKey{kSectionService, "VendorConcurrency", K::kPositive, "the value of Workers"},
    TConfigKey{kSectionService, "MetricsListen", K::kHostPort, ""},
    TConfigKey{kSectionService, "MetricsAllowRemote", K::kBoolean, "0"},

    TConfigKey{kSectionServiceModule, "DelayStartSeconds", K::kInteger, "40"},
};

}  // namespace

// The span views the static array, so it stays valid for the whole run and callers may keep it.
std::span<const TConfigKey> ConfigKeys() { return kKeys; }

const TConfigKey* FindConfigKey(std::string_view section, std::string_view name) {
  for (const TConfigKey& key : kKeys) {
    if (!zel::SameText(key.section, section)) continue;
    // A family entry matches any name containing its text, with letter case as written:
    // "LoggingLevel.TVXMsgService" matches the LoggingLevel entry, but a name holding
    // "logginglevel" does not. Other entries compare whole names with letter case ignored.
    if (key.family ? name.find(key.name) != std::string_view::npos
                   : zel::SameText(key.name, name)) {
      return &key;
    }
  }
  return nullptr;
}

std::string_view KnownSection(std::string_view section) {
  for (const TConfigKey& key : kKeys) {
    // Returns the listed view rather than the caller's, so "ib" gives "IB" with static lifetime; a
    // section that no key lives in gives an empty view, which callers treat as unknown.
    if (zel::SameText(key.section, section)) return key.section;
  }
  return {};
}

}  // namespace vx
