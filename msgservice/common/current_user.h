#pragma once

#include "zelkit/core/worker_slot.h"

// The acting user of the work in progress (CurrentUserID): the staff member whose database event
// is being handled. The checklist writes it as the acting staff member of the rows it creates, the
// audit records and the credit rows as the acting user.
//
// Per worker, behind this one accessor pair (docs/architecture.md lists what else is): each
// worker of the service cycle holds its own (a TOwnCurrentUser scope around the practices it
// serves), so a user of the practice one worker serves never acts in another's; other threads
// share the process-wide value (see zel::TWorkerSlot). 0 at start; the cycle resets it to 0 before
// each client; the handling of a pending database event sets it to the event's user.
namespace vx {

struct TCurrentUserSlot {};
using TOwnCurrentUser = zel::TWorkerSlot<int, TCurrentUserSlot>::TOwn;

int CurrentUserID();
void SetCurrentUserID(int UserID);

}  // namespace vx
