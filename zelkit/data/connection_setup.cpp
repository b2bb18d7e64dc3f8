/*
 * Finds the configuration file and builds the master, master log, medical and image connection
 * settings from it. The local folder and the configured provider are process-wide strings behind
 * one mutex. The constructor needs a configuration path, either already set or found here without
 * an error log, and otherwise throws. TLS and page-buffer settings are read and validated from the
 * own-keys section and applied to all four connections before their per-provider settings.
 * Passwords are copied as stored; the master password may instead come from a credential file.
 */
#include "zelkit/data/connection_setup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "zelkit/core/ini_file.h"
#include "zelkit/core/process.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

// Guards both strings below; every accessor copies under it, so a reader never sees a string while
// it is being assigned.
std::mutex gConfigMutex;
std::string gLocalFolder;         // GUARDED_BY(gConfigMutex)
std::string gConfiguredProvider;  // GUARDED_BY(gConfigMutex)

// Empty stays empty, so callers can still test for "no folder". Only '/' counts as a trailing
// separator; "C:/x" becomes "C:/x/".
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// A database path whose part before the first ":" is a single character names a drive of this
// machine, so the server is "localhost"; "db1:C:\data\" carries its server inside the database
// text and leaves the server empty.
void ApplyDriveRule(const std::string& path, TZel_Connection& connection) {
  const size_t colon = path.find(':');
  const std::string head = colon == std::string::npos ? std::string() : path.substr(0, colon);
  // Counts characters, not bytes. "C:\data\" gives head "C" and so "localhost"; "db1:C:\" gives
  // "db1" and text with no colon gives "", both left alone. The server is only ever set here,
  // never cleared, so callers clear it first.
  if (Utf8Length(head) == 1) connection.SetServer("localhost");
}

// Database name and database always hold the same text here, an empty one included.
void SetDatabaseText(TZel_Connection& connection, const std::string& value) {
  connection.SetDatabaseName(value);
  connection.SetDatabase(value);
}

// Matching is case-insensitive so that "interbase" meets the exact "InterBase"/"MySQL" comparisons
// in the constructor. Any other text passes unchanged and takes the unknown-provider paths.
std::string NormalisedProvider(const std::string& provider) {
  const std::string upper = UpperCase(provider);
  if (upper == "INTERBASE") return "InterBase";
  if (upper == "MYSQL") return "MySQL";
  return provider;
}

void SetConfiguredProvider(const std::string& provider) {
  std::lock_guard lock(gConfigMutex);
  gConfiguredProvider = provider;
}

constexpr const char* kSectionIB = "IB";
constexpr const char* kSectionSystem = "SYSTEM";
constexpr const char* kTraceName = "ZelConnectionSetup.create: ";

}  // namespace

std::string LocalFolder() {
  std::lock_guard lock(gConfigMutex);
  return gLocalFolder;
}

void SetLocalFolder(std::string folder) {
  std::lock_guard lock(gConfigMutex);
  gLocalFolder = std::move(folder);
}

std::string ConfiguredProvider() {
  std::lock_guard lock(gConfigMutex);
  return gConfiguredProvider;
}

// The name is tried as given (relative to the working directory) before ProgramDataFolder() +
// name.
bool LocateConfigFile(const std::string& fileName, bool showError) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string found;
  std::string localFolder;
  if (fs::is_regular_file(fileName, ec)) {
    found = fs::absolute(fileName, ec).string();
  } else {
    const std::string candidate = ProgramDataFolder() + fileName;
    if (fs::is_regular_file(candidate, ec)) {
      // Only a file found under the program data folder gets a local folder; a file found as given
      // leaves localFolder empty, and SetLocalFolder then clears any earlier value.
      found = candidate;
      const std::string localData = SpecialFolder(kLocalAppData);
      if (!localData.empty()) {
        localFolder = WithSlash(localData) + "Halvard Software/Quillmere/";
        // A folder that cannot be created shows up when it is first used.
        fs::create_directories(localFolder, ec);
      }
    }
  }
  // On failure neither the local folder nor the config path is changed.
  if (found.empty()) {
    if (showError) {
      ZelLogFile().WriteError("Cannot continue: " + fileName + " configuration file is missing!");
    }
    return false;
  }
  SetLocalFolder(localFolder);
  SetConfigFilePath(found);
  const std::string documents = SpecialFolder(kPersonalDocuments);
  // Like the local folder, a documents folder that cannot be created is not an error here.
  if (!documents.empty()) fs::create_directories(WithSlash(documents) + "Quillmere", ec);
  return true;
}

std::optional<std::string> CredentialValue(const std::string& name) {
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  if (folder == nullptr || *folder == '\0' || name.empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(folder) / name, std::ios::binary);
  if (!in) return std::nullopt;
  // Trimming drops a trailing newline that would otherwise become part of the password. An empty
  // or whitespace-only file counts as absent, so the caller falls back to the configuration file.
  const std::string value = Trim(std::string(std::istreambuf_iterator<char>(in), {}));
  if (value.empty()) return std::nullopt;
  return value;
}

driver::DatabaseTls ReadDatabaseTls(const TIniFile& ini) {
  const auto where = [&ini](const char* key) {
    return std::string(key) + " in the section [" + kOwnKeysSection + "] of " + ini.FileName();
  };
  driver::DatabaseTls tls;
  // A missing or blank DatabaseTLS keeps DatabaseTls's default mode. Any other text must parse, or
  // the exception quotes it together with the key, section and file.
  const std::string mode = Trim(ini.ReadString(kOwnKeysSection, "DatabaseTLS", ""));
  if (!mode.empty()) {
    const auto parsed = driver::ParseTlsMode(mode);
    if (!parsed) {
      throw Exception(where("DatabaseTLS") + " is \"" + mode +
                      "\"; it must be off, preferred, required or verify-full");
    }
    tls.mode = *parsed;
  }
  tls.caFile = Trim(ini.ReadString(kOwnKeysSection, "DatabaseTLSCA", ""));
  // The CA file is checked by opening it now, so an unreadable path fails at setup rather than at
  // the first connect.
  if (!tls.caFile.empty() && !std::ifstream(tls.caFile).good()) {
    throw Exception(where("DatabaseTLSCA") + " names " + tls.caFile + ", which cannot be read");
  }
  return tls;
}

int ReadDatabasePageBuffers(const TIniFile& ini) {
  // -1 marks a missing key. Any negative value gives the default, 0 is passed through as 0, and a
  // positive value below driver::kFirebirdLeastPageBuffers is raised to it.
  const int32_t pages = ini.ReadInteger(kOwnKeysSection, "DatabasePageBuffers", -1);
  if (pages < 0) return kDefaultDatabasePageBuffers;
  if (pages == 0) return 0;
  return std::max<int>(pages, driver::kFirebirdLeastPageBuffers);
}

TZelConnectionSetup::TZelConnectionSetup() {
  // An already-set config path is used as is. Otherwise vxsetup.ini is looked up without logging,
  // and its absence throws.
  if (ConfigFilePath().empty() && !LocateConfigFile("vxsetup.ini", false)) {
    throw EFileNotFoundException("vxsetup.ini was not found, unable to initialize program");
  }
  const TIniFile ini(ConfigFilePath());
  auto& log = ZelLogFile();
  const auto text = [&ini](const char* key, const std::string& def) {
    return ini.ReadString(kSectionIB, key, def);
  };

  const std::string provider = NormalisedProvider(text("Provider", "InterBase"));
  SetConfiguredProvider(provider);
  tls_ = ReadDatabaseTls(ini);
  pageBuffers_ = ReadDatabasePageBuffers(ini);
  // Applied before the per-provider settings to all four connections, the master log one included
  // even though its provider stays unset.
  for (TZel_Connection* c : {&masterDB_, &masterLogDB_, &medical_, &image_}) {
    c->SetTlsSettings(tls_);
    c->SetPageBuffers(pageBuffers_);
  }

  // Master database.
  const std::string masterProvider = text("MasterProvider", "MySQL");
  masterDB_.SetProviderName(masterProvider);
  zoneID_ = ini.ReadInteger(kSectionIB, "Zone", 1);
  const std::string netPathMaster = text("NetPathMaster", "");
  // masterProvider is not normalised, so only the exact spellings "MySQL" and "InterBase" match.
  // Any other value sets neither the server nor the database. For MySQL the server is the text
  // before the first ':' of NetPathMaster, or all of it when there is none.
  if (masterProvider == "MySQL") {
    masterDB_.SetServer(netPathMaster.substr(0, netPathMaster.find(':')));
    masterDB_.SetDatabase(text("MasterDBName", "master"));
    masterDB_.SetPort(ini.ReadInteger(kSectionIB, "MasterPortNumber", 3306));
  } else if (masterProvider == "InterBase") {
    masterDB_.SetDatabase(netPathMaster + text("MasterDBName", "MASTER.FDB"));
  }
  log.WriteTrace(std::string(kTraceName) + "ConMaster.ProviderName: " + masterProvider +
                 ", ConMaster.Database: " + masterDB_.Database() + ", ConMaster.Server: " +
                 masterDB_.Server() + ", ConMaster.Zone: " + std::to_string(zoneID_));
  masterDB_.SetUsername(text("UsrMaster", ""));
  // A credential keeps the master password out of the configuration file; it holds the same
  // stored form as PwdMaster.
  if (const auto credential = CredentialValue(kMasterPasswordCredential)) {
    log.WriteTrace(std::string(kTraceName) + "ConMaster.Password: from the credential " +
                   kMasterPasswordCredential);
    masterDB_.SetPassword(*credential);
  } else {
    masterDB_.SetPassword(text("PwdMaster", ""));
  }

  // Master log database: its provider is left unset.
  const std::string logServer = text("NetPathMasterLog", netPathMaster);
  masterLogDB_.SetServer(logServer);
  SetDatabaseText(masterLogDB_, logServer + text("MasterLogDBName", "BACKUPLOG.GDB"));

  // -1 when the SYSTEM section has no ID.
  uniqueID_ = ini.ReadInteger(kSectionSystem, "ID", -1);

  // Medical database. The first pass gives the settings an unknown provider keeps.
  const std::string netPathMed = text("NetPathMed", "");
  medical_.SetServer("");
  SetDatabaseText(medical_, netPathMed + text("DBNameMedical", "medical.gdb"));
  ApplyDriveRule(netPathMed, medical_);
  medical_.SetProviderName(provider);
  if (provider == "InterBase") {
    // Repeats the first pass for InterBase, so server, database and drive rule come out the same
    // before the trace line.
    medical_.SetServer("");
    SetDatabaseText(medical_, netPathMed + text("DBNameMedical", "medical.gdb"));
    ApplyDriveRule(netPathMed, medical_);
    log.WriteTrace(std::string(kTraceName) + "ConMedical.DatabaseName: " + medical_.DatabaseName() +
                   ", ConMedical.Database: " + medical_.Database() + ", ConMedical.Server: " +
                   medical_.Server() + ", ConMedical.ProviderName: " + medical_.ProviderName() +
                   ", ConMedical.SQLDialect: " + std::to_string(medical_.SQLDialect()) +
                   ", ConMedical.CharSet: " + medical_.CharSet());
  } else if (provider == "MySQL") {
    // MySQL replaces the first pass: the server comes from ServerName, overriding the drive rule,
    // and the database name carries no path prefix.
    medical_.SetServer(text("ServerName", ""));
    medical_.SetPort(ini.ReadInteger(kSectionIB, "PortNumber", 3306));
    SetDatabaseText(medical_, text("DBNameMedical", "medical"));
    log.WriteTrace(std::string(kTraceName) + "ConMedical.DatabaseName: " + medical_.DatabaseName() +
                   ", ConMedical.Database: " + medical_.Database() + ", ConMedical.Server: " +
                   medical_.Server() + ", ConMedical.ProviderName: " + medical_.ProviderName() +
                   ", ConMedical.Port: " + std::to_string(medical_.Port()));
  } else {
    // The first-pass values stay in place; only the trace line marks the bad provider.
    log.WriteTrace(std::string(kTraceName) + "ERROR: Invalid Provider Name: " + provider);
  }
  // Both values are trimmed, so stray spaces in the file do not reach the login.
  medical_.SetUsername(Trim(text("UsrMed", "")));
  medical_.SetPassword(Trim(text("PwdMed", "")));

  // Image database; an unknown provider leaves its location empty.
  image_.SetProviderName(provider);
  if (provider == "InterBase") {
    // NetPathImg falls back to NetPathMed, so an image database beside the medical one needs only
    // its name.
    const std::string netPathImg = text("NetPathImg", netPathMed);
    image_.SetServer("");
    SetDatabaseText(image_, netPathImg + text("DBNameImage", "docimage.gdb"));
    ApplyDriveRule(netPathImg, image_);
    log.WriteTrace(std::string(kTraceName) + "conImage.DatabaseName: " + image_.DatabaseName() +
                   ", conImage.Database: " + image_.Database() + ", conImage.Server: " +
                   image_.Server() + ", conImage.ProviderName: " + image_.ProviderName() +
                   ", conImage.SQLDialect: " + std::to_string(image_.SQLDialect()) +
                   ", conImage.CharSet: " + image_.CharSet());
  } else if (provider == "MySQL") {
    image_.SetServer(text("ServerName", ""));
    image_.SetPort(ini.ReadInteger(kSectionIB, "PortNumber", 3306));
    SetDatabaseText(image_, text("DBNameImage", "docimage"));
    log.WriteTrace(std::string(kTraceName) + "conImage.DatabaseName: " + image_.DatabaseName() +
                   ", conImage.Database: " + image_.Database() + ", conImage.Server: " +
                   image_.Server() + ", conImage.ProviderName: " + image_.ProviderName() +
                   ", conImage.Port: " + std::to_string(image_.Port()));
  }
  // The username falls back to the already-trimmed medical one; the password has no fallback and
  // is empty when PwdImg is missing.
  image_.SetUsername(Trim(text("UsrImg", medical_.Username())));
  image_.SetPassword(Trim(text("PwdImg", "")));

  // Both connections carry the same provider, so this picks InterBase or MySQL naming; any other
  // provider leaves documentDBName_ unchanged.
  if (medical_.ProviderName() == "InterBase") {
    documentDBName_ = text("DBNameDoc", "vxdocs.gdb");
  } else if (image_.ProviderName() == "MySQL") {
    documentDBName_ = text("DBNameDoc", "vxdocs");
  }
}

}  // namespace zel
