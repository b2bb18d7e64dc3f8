#pragma once

#include <cstdint>
#include <string>

namespace zel {
class TMemData;
}

// The checklist's read-mostly caches: the workflow-category maps of VX_CATEGORIES group 15 and
// the code tables. Each client database has its own set, filled from that database on first use
// and kept until the process ends (rows added later are not seen); a set belongs to the
// database behind localDBConnection(), told apart by provider, server, port and database name,
// so one practice never reads another's categories or codes. Client-processing thread only.
namespace vx {

enum class TCategoryMap {
  Department,    // CAT_NAME -> GROUP_HARDWIRED
  HandlerClass,  // CAT_NAME -> CAT_DESCRIPTION
};

// The value of the first category whose CAT_NAME equals `WorkflowTable` without regard to letter
// case; empty when there is none. The map is read from the current database on the first lookup
// of that map for that database. Raises the query layer's exceptions (the map then stays unread).
std::string CategoryMapValue(TCategoryMap Map, const std::string& WorkflowTable);

// The code table (GROUP_ID = GroupID, current codes unless IncludeArchived) of the current
// database, read on first use. The table belongs to the cache.
zel::TMemData& CachedCodeTable(uint8_t GroupID, bool IncludeArchived);

}  // namespace vx
