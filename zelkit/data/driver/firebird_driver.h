#pragma once

#include <memory>

#include "zelkit/data/driver/driver.h"

namespace zel::driver {

// Opens a Firebird connection over the OO API (see ConnectParams for the database forms). The
// provider name of the connection is "InterBase". Raises DriverError.
std::unique_ptr<IConnection> OpenFirebirdConnection(const ConnectParams& params);

// Creates a new, empty Firebird database (page size 16384, default character set UTF8) and
// returns a connection to it. The database forms are those of OpenFirebirdConnection. Raises
// DriverError (for instance when the file exists).
std::unique_ptr<IConnection> CreateFirebirdDatabase(const ConnectParams& params);

// Deletes a Firebird database (attaches and drops it; nobody else may be attached). Raises
// DriverError.
void DropFirebirdDatabase(const ConnectParams& params);

// Ends the Firebird client and embedded engine of this process (their threads included) when the
// process has used them; does nothing otherwise. Call once at the end of main(), after every
// Firebird connection is closed: connections left open are cut off.
void ShutdownFirebird();

}  // namespace zel::driver
