#pragma once

// A prepared Firebird statement of a session: the driver's IStatement. Internal to
// zelkit/data/driver.

#include <memory>
#include <string>

#include "zelkit/data/driver/driver.h"
#include "zelkit/data/driver/firebird_session.h"

namespace zel::driver::firebird {

// Prepares `sql` (without a trailing ';') on the open session. Raises DriverError.
std::unique_ptr<IStatement> PrepareStatement(std::shared_ptr<FbSession> session, std::string sql);

}  // namespace zel::driver::firebird
