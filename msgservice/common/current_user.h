#pragma once

// The acting user of the work in progress (CurrentUserID): the staff member whose database event
// is being handled. The checklist writes it as the acting staff member of the rows it creates, the
// audit records and the credit rows as the acting user.
//
// Process-wide, behind this one accessor pair (docs/architecture.md lists what else is): touched
// only by the service's event-loop thread (the thread that runs the ticks). 0 at start; the cycle
// resets it to 0 before each client, so a user of one practice never acts in another; the handling
// of a pending database event sets it to the event's user.
namespace vx {

int CurrentUserID();
void SetCurrentUserID(int UserID);

}  // namespace vx
