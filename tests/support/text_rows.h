#pragma once

// Statements with `:NAME` parameters run on a driver connection, and their rows read back as text,
// for tests that check what a database holds.

#include <map>
#include <string>
#include <vector>

#include "zelkit/data/driver/driver.h"

namespace vxtest {

// Named parameter values of a statement.
using Params = std::map<std::string, zel::driver::Value>;

// The values of a statement's `:NAME` parameters in placeholder order (names without regard to
// letter case). Raises std::runtime_error for a name without a value.
std::vector<zel::driver::Value> BindParams(const zel::driver::ParsedSql& parsed,
                                           const Params& params);

// Runs `sql` (with `:NAME` parameters) on its own transaction and returns every row as its
// values' text joined by "|" (NULL as "<null>"). Raises DriverError.
std::vector<std::string> TextRows(zel::driver::IConnection& conn, const std::string& sql,
                                  const Params& params = {});

// Runs one statement on its own transaction; returns the affected rows. Raises DriverError.
int64_t ExecStatement(zel::driver::IConnection& conn, const std::string& sql,
                      const Params& params = {});

}  // namespace vxtest
