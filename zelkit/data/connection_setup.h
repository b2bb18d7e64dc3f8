#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The configuration file's path, the command line and the folders the settings below are read
// from.
#include "zelkit/core/config_path.h"
#include "zelkit/core/process.h"
#include "zelkit/core/special_folders.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_exceptions.h"

// Site configuration: the settings of vxsetup.ini, locating that file, and the folder and
// command-line functions it uses.
namespace zel {

class TIniFile;

// The per-user working folder found by LocateConfigFile (local application data +
// "Halvard Software/Quillmere/"), or empty text. Set on the main thread; read from any thread.
std::string LocalFolder();
void SetLocalFolder(std::string folder);

// The normalised "Provider" value ("InterBase", "MySQL" or any other text as written) of the most
// recent TZelConnectionSetup construction; empty before the first. Thread-safe.
std::string ConfiguredProvider();

// DatabaseTLS ("off", "preferred", "required" or "verify-full", any letter case; missing or empty:
// preferred) and DatabaseTLSCA (a PEM file of the CAs that sign the database servers'
// certificates) of the section kOwnKeysSection of `ini`: how every database session of this site
// protects its traffic (see zelkit/data/driver/database_tls.h). Raises zel::Exception naming the
// file, section and key when DatabaseTLS holds any other text or DatabaseTLSCA names a file that
// cannot be read: a typing error must never leave the sessions less protected than asked for.
driver::DatabaseTls ReadDatabaseTls(const TIniFile& ini);

// The page cache of each Firebird session when DatabasePageBuffers is absent, empty or not a whole
// number: the engine's least, plenty for a visit's handful of small reads and writes.
inline constexpr int kDefaultDatabasePageBuffers = driver::kFirebirdLeastPageBuffers;

// DatabasePageBuffers of the section kOwnKeysSection of `ini`: the page cache, in pages, each
// Firebird session of this site holds (driver::ConnectParams::pageBuffers). 0 leaves the engine's
// own choice; a value from 1 to the engine's least is raised to it; a negative value or anything
// that is not a whole number gives kDefaultDatabasePageBuffers.
int ReadDatabasePageBuffers(const TIniFile& ini);

// The systemd credential that may hold the master password (LoadCredential=PwdMaster:FILE).
inline constexpr const char* kMasterPasswordCredential = "PwdMaster";

// The text of the credential `name` that systemd passed to the service (the file `name` in
// $CREDENTIALS_DIRECTORY), blanks and line ends around it removed. Empty when the variable is
// unset, the file is missing or unreadable, or it holds only blanks.
std::optional<std::string> CredentialValue(const std::string& name);

// Searches for the configuration file `fileName`: first under its bare name in the current
// folder (LocalFolder := empty), then in ProgramDataFolder() (LocalFolder := local application
// data + "Halvard Software/Quillmere/", created when missing). When found, sets ConfigFilePath to
// its absolute path, creates the folder "Quillmere" in the documents folder when absent, and
// returns true. When not found, returns false and changes nothing; with `showError` set it also
// logs "Cannot continue: " + fileName + " configuration file is missing!" at error level.
bool LocateConfigFile(const std::string& fileName, bool showError);

// The connection settings of the site configuration file (sections "IB" and "SYSTEM"), read once
// at construction. It never connects its connection objects: callers copy settings from them.
// Stored passwords are kept as read (never decrypted). The master password is the credential
// kMasterPasswordCredential when systemd passed one, else PwdMaster. Not thread-safe; short-lived.
class TZelConnectionSetup {
 public:
  // Reads ConfigFilePath() (running LocateConfigFile("vxsetup.ini", false) when it is empty) and
  // fills the settings; sets ConfiguredProvider. Raises EFileNotFoundException ("vxsetup.ini was
  // not found, unable to initialize program") when no file is found, and what ReadDatabaseTls
  // raises. A path that names a missing file is not checked: every key then reads as its default.
  TZelConnectionSetup();
  TZelConnectionSetup(const TZelConnectionSetup&) = delete;
  TZelConnectionSetup& operator=(const TZelConnectionSetup&) = delete;

  // File or database name of the document database, without location.
  const std::string& DocumentDBName() const { return documentDBName_; }
  void SetDocumentDBName(const std::string& value) { documentDBName_ = value; }
  TZel_Connection& Image() { return image_; }
  TZel_Connection& Master_DB() { return masterDB_; }
  TZel_Connection& Master_Log_DB() { return masterLogDB_; }
  TZel_Connection& Medical() { return medical_; }
  // "ID" of section SYSTEM: this site's customer number in the master database (-1 when unset).
  int32_t UniqueID() const { return uniqueID_; }
  void SetUniqueID(int32_t value) { uniqueID_ = value; }
  // The site's DatabaseTLS settings (ReadDatabaseTls), given to every connection above.
  const driver::DatabaseTls& TlsSettings() const { return tls_; }
  // The site's DatabasePageBuffers (ReadDatabasePageBuffers), given to every connection above.
  int PageBuffers() const { return pageBuffers_; }
  // "Zone" of section IB.
  int32_t ZoneID() const { return zoneID_; }
  void SetZoneID(int32_t value) { zoneID_ = value; }

 private:
  std::string documentDBName_;
  TZel_Connection image_;
  TZel_Connection masterDB_;
  TZel_Connection masterLogDB_;
  TZel_Connection medical_;
  driver::DatabaseTls tls_;
  int pageBuffers_ = kDefaultDatabasePageBuffers;
  int32_t uniqueID_ = -1;
  int32_t zoneID_ = 1;
};

}  // namespace zel
