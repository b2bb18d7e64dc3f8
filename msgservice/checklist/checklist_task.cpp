#include "msgservice/checklist/checklist_task.h"

#include "zelkit/core/exception.h"

namespace vx {

// Placeholder until the checklist lands: raising keeps a caller from taking an appointment's
// standing orders as created.
bool TChecklistTask::AttachPatientStandingOrders(int, const zel::IClock&) {
  throw zel::Exception("AttachPatientStandingOrders: the checklist is not available in this build");
}

}  // namespace vx
