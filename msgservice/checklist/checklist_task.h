#pragma once

#include "zelkit/core/clock.h"

// Checklist tasks (unit uCheckListTask): one checklist task and the class operations that create
// the patient's standing orders for an appointment. Every statement runs on localDBConnection.
namespace vx {

class TChecklistTask {
 public:
  // Attaches the standing orders of the appointment SCHEDULE.UNIQKEY = ScheduleID: the workflow
  // items of its encounter template become a checklist case with its items and entries. `Clock`
  // gives "now" (the host's local date-time). Returns true when the template was newly attached
  // and its standing orders processed. Raises the query layer's exceptions.
  static bool AttachPatientStandingOrders(int ScheduleID, const zel::IClock& Clock);
};

}  // namespace vx
