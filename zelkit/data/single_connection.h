#pragma once

#include <string>

// The single-database connection builder (unit ZelConnections): fills one connection with the
// settings of one database of this installation, chosen by database type.
namespace zel {

class TZel_Connection;

// Fills `connection` with the settings of this site's database of type `dbType` ("MEDICAL",
// "IMAGE", "LOG", "DOCUMENT", "UPDATE", "IMAGE_WAREHOUSE" or "HL7", any letter case); `flag` has
// no effect.
//
// Without a master password in the site configuration the settings are derived from its medical
// and image settings (the derived databases live beside the medical one); the connection is left
// disconnected; another type fills nothing. With a master password this site's row (customer
// number = the configuration's UniqueID, entitled application `appName`) is read from the master:
// exactly one row fills the connection, otherwise it is left as it was; "LOG" is left connected,
// every other type disconnected. Either way the password goes through TestDecryptedPswd and a
// "DOCUMENT" connection becomes the document repository's connection.
//
// Raises what the configuration raises (EFileNotFoundException), the decoding error of a
// malformed master password and the database's error when the master cannot be connected;
// EConnectError ("ZelConnections.CreateConnection: Unable to connect to master: " + cause) when a
// master statement or the log database's connection fails; EInvalidIntegerError for a
// daylight-saving flag other than 0 or 1.
void CreateConnection(TZel_Connection& connection, const std::string& dbType,
                      const std::string& appName, bool flag);
// The same with the application name ExeFileName().
void CreateConnection(TZel_Connection& connection, const std::string& dbType, bool flag);

// The folder part of an InterBase database name, keeping a "server:" prefix: everything up to and
// including the first ":" stays; of the rest, everything up to and including its last "/" (or,
// when it has none, its last "\"). "db1:C:\data\medical.gdb" gives "db1:C:\data\",
// "/srv/db/medical.fdb" gives "/srv/db/"; a name without any separator is returned unchanged.
std::string DatabaseFolder(const std::string& name);

}  // namespace zel
