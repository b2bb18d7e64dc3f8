/*
 * Opens a connection with the driver chosen by its provider name, compared case-insensitively. Any
 * other provider name raises Exception, listing the two accepted names.
 */
#include "zelkit/core/text.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/driver/mariadb_driver.h"

namespace zel::driver {

std::unique_ptr<IConnection> OpenConnection(const ConnectParams& params) {
  if (SameText(params.provider, kProviderInterBase)) return OpenFirebirdConnection(params);
  if (SameText(params.provider, kProviderMySQL)) return OpenMariaDbConnection(params);
  throw Exception("Unknown database provider '" + params.provider +
                  "' (expected \"InterBase\" or \"MySQL\")");
}

}  // namespace zel::driver
