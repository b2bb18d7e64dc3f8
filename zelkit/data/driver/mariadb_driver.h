#pragma once

#include <memory>

#include "zelkit/data/driver/driver.h"

namespace zel::driver {

// Opens a MariaDB/MySQL session over Connector/C with prepared statements. The provider name of
// the connection is "MySQL". Raises DriverError.
std::unique_ptr<IConnection> OpenMariaDbConnection(const ConnectParams& params);

}  // namespace zel::driver
