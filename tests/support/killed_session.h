#pragma once

// Ending a database session from the outside, as an administrator or a server's reaper of idle
// sessions would: the session's owner finds it lost at its next call.

#include <string>

#include "tests/support/test_databases.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace vxtest {

// The server's id of the session open on `connection` (which it opens when it is not open).
inline std::string SessionIdOf(zel::TZel_Connection& connection) {
  auto query = zel::CreateQuery(false, &connection);
  query->SetSQL(zel::SameText(connection.ProviderName(), "MySQL")
                    ? "SELECT CONNECTION_ID()"
                    : "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  query->Open();
  const std::string id = query->Fields(0).AsString();
  query->Close();
  return id;
}

// The statement that ends session `id` of a database on `engine`, run on another session of the
// same server (with the rights to end it).
inline std::string KillSessionStatement(Engine engine, const std::string& id) {
  return engine == Engine::Firebird ? "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + id
                                    : "KILL " + id;
}

}  // namespace vxtest
