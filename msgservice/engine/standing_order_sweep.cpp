/*
 * Attaches standing orders to the coming days' appointments. It reads how far ahead the sweep
 * reaches, collects the keys of scheduled appointments that have a patient and an encounter
 * template, and hands each one to the checklist task with the exchanger's clock and subscription.
 * A failed read raises at once, while a failed appointment is logged and the first such failure is
 * raised after every appointment has been tried.
 */
#include "msgservice/engine/standing_order_sweep.h"

#include <exception>
#include <string>
#include <vector>

#include "msgservice/checklist/checklist_task.h"
#include "msgservice/engine/exchanger_context.h"
#include "msgservice/portal/tallyscribe_access.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

void TStandingOrderSweep::AttachPatientStandingOrders() {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: AttachPatientStandingOrders");
  std::exception_ptr firstFailure;
  auto query = zel::CreateQuery(false);
  try {
    query->SetSQL("select PATIENT_AUTOTASKS_SWEEP_DAYS from USERPREFERENCE");
    query->Open();
    // With no preference row the days are 0, and the sweep does nothing.
    const int days =
        query->Eof() ? 0 : query->FieldByName("PATIENT_AUTOTASKS_SWEEP_DAYS").AsInteger();
    query->Close();
    log.WriteTrace("AttachPatientStandingOrders: Sweep days is " + std::to_string(days));

    if (days > 0) {
      // The server's dates: from 00:00 tomorrow to 00:00 of the last day swept.
      const zel::TDateTime today = zel::GetServerDateTime().DatePart();
      query->SetSQL(
          "select UNIQKEY from SCHEDULE where (APPT_DATE between :start_date and :end_date) and "
          "(PATNO > 0) and (ENC_TEMPLATE is not null)");
      query->ParamByName("start_date").SetAsDateTime(today + zel::TDateTime(1));
      // With days = 3 the range runs from today + 1 to today + 3; with days = 1 both bounds fall
      // on tomorrow.
      query->ParamByName("end_date").SetAsDateTime(today + zel::TDateTime(days));
      query->Open();
      // The keys are read in full and the query is closed before any task runs.
      std::vector<int> appointments;
      for (; !query->Eof(); query->Next()) {
        appointments.push_back(query->FieldByName("UNIQKEY").AsInteger());
      }
      query->Close();

      for (int appointment : appointments) {
        // A stop request skips every appointment not yet reached.
        if (FContext.StopRequested()) break;
        log.WriteTrace("Calling check list task: AttachPatientStandingOrders for appt ID " +
                       std::to_string(appointment));
        try {
          TChecklistTask::AttachPatientStandingOrders(appointment, FContext.Clock(), FSubscription);
        } catch (const std::exception& e) {
          // One appointment's failure never keeps the others from their standing orders; the
          // next sweep tries it again.
          log.WriteError("AttachPatientStandingOrders: appointment " + std::to_string(appointment) +
                         ": " + e.what());
          if (!firstFailure) firstFailure = std::current_exception();
        }
      }
    }
  } catch (const std::exception& e) {
    zel::RaiseChained("AttachPatientStandingOrders:", e);
  }
  // This is raised only after the loop, so one failure never ends the sweep early; the Exit trace
  // is then not written.
  if (firstFailure) zel::RaiseChained("AttachPatientStandingOrders:", firstFailure);
  log.WriteTrace("Exit: AttachPatientStandingOrders");
}

}  // namespace vx
