/*
 * Writes appointment confirmation statuses into SCHEDULE. AppointmentsOfTaskGuid turns a task GUID
 * into the SCHEDULE ids its GUID_ACTION rows name, and each public method runs one UPDATE per
 * appointment. A guard keeps protected statuses in place; only "Confirmed" and "Self-confirmed"
 * confirmations overwrite anything. Confirmations also stamp the client time, count affected rows
 * and attach standing orders. A standing-order failure is logged and the loop continues; any other
 * failure is re-raised chained with the method's name.
 */
#include "msgservice/engine/appointment_confirmation.h"

#include <algorithm>
#include <string>
#include <vector>

#include "msgservice/checklist/checklist_task.h"
#include "msgservice/engine/exchanger_context.h"
#include "msgservice/portal/tallyscribe_access.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

const char* kSchedule = "SCHEDULE";
// Who the engine writes as the confirming party.
const char* kEngineConfirmer = "100";

// The statuses a delivery-progress or "Left message" update never replaces, with the new status
// last (so an update to the same status changes nothing), as SQL text.
std::string ProtectedStatusList(const std::string& newStatus) {
  // For the new status "Delivered" this yields the four quoted names ending in 'Delivered'. A row
  // already holding any of them is left untouched by the guarded UPDATE.
  return zel::SQLQuote("Confirmed") + "," + zel::SQLQuote("Self-confirmed") + "," +
         zel::SQLQuote("Left message") + "," + zel::SQLQuote(newStatus);
}

// "Confirmed" and "Self-confirmed" replace any status.
bool OverridesEveryStatus(const std::string& status) {
  return status == "Confirmed" || status == "Self-confirmed";
}

// The appointments of a task GUID, in the order the database returns them.
std::vector<int> AppointmentsOfTaskGuid(const std::string& taskGuidID) {
  std::vector<int> ids;
  // An empty GUID yields no appointments without querying.
  if (taskGuidID.empty()) return ids;
  auto query = zel::CreateQuery(false);
  // Read for every message posted or reported: prepared once per session (see the polls).
  query->SetKeepPrepared(true);
  query->SetSQL(
      "SELECT TASK_TABLE, TASK_TABLE_ID FROM GUID_ACTION WHERE TASK_GUID_ID = :TASK_GUID_ID");
  query->ParamByName("TASK_GUID_ID").SetAsString(taskGuidID);
  query->Open();
  for (; !query->Eof(); query->Next()) {
    const zel::TField& id = query->FieldByName("TASK_TABLE_ID");
    // Rows of other tables, and SCHEDULE rows with a null id, are skipped.
    if (query->FieldByName("TASK_TABLE").AsString() == kSchedule && !id.IsNull()) {
      ids.push_back(id.AsInteger());
    }
  }
  query->Close();
  return ids;
}

// The confirmation statement for one appointment, whose key parameter is `keyParam`.
std::string ConfirmationStatement(const std::string& status, const std::string& keyParam) {
  // The caller chooses the key parameter's name, so the same statement serves both the UNIQKEY and
  // the SCHEDULE_ID bindings.
  std::string sql = std::string("UPDATE SCHEDULE SET CONFIRM_STATUS = :CONFIRM_STATUS, ") +
                    "CONFIRM_DATE = :CURRENT_DATE, CONFIRM_ADDR_ID=" + kEngineConfirmer +
                    " WHERE (UNIQKEY = :" + keyParam + ")";
  // Every status but the two overriding ones gets the guard. So "Left message" never replaces
  // "Confirmed", and setting a row's current status changes nothing.
  if (!OverridesEveryStatus(status)) {
    sql += " AND (NOT (CONFIRM_STATUS IN (" + ProtectedStatusList(status) + ")))";
  }
  return sql;
}

}  // namespace

void TAppointmentConfirmation::SetAppointmentDeliveryStatus(const std::string& TaskGuidID,
                                                            const std::string& ConfirmStatus) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Entered: SetAppointmentDeliveryStatus");
  try {
    const std::vector<int> appointments = AppointmentsOfTaskGuid(TaskGuidID);
    if (!appointments.empty()) {
      auto update = zel::CreateQuery(false);
      // Unlike the confirmation statement, this one sets no date and no confirmer. It always keeps
      // the guard, even for "Confirmed".
      update->SetSQL(
          "UPDATE SCHEDULE SET CONFIRM_STATUS = :CONFIRM_STATUS WHERE (UNIQKEY = :UNIQKEY) AND "
          "(NOT (CONFIRM_STATUS IN (" +
          ProtectedStatusList(ConfirmStatus) + ")))");
      for (int id : appointments) {
        update->ParamByName("CONFIRM_STATUS").SetAsString(ConfirmStatus);
        update->ParamByName("UNIQKEY").SetAsInteger(id);
        update->ExecSQL();
      }
    }
  } catch (const std::exception& e) {
    // A failure from the lookup or from any UPDATE is re-raised chained with the method name, and
    // the appointments after it are not updated.
    zel::RaiseChained("SetAppointmentDeliveryStatus", e);
  }
  log.WriteTrace("Exit: SetAppointmentDeliveryStatus");
}

void TAppointmentConfirmation::SetAppointmentConfirmationStatusForGuidID(
    const std::string& TaskGuidID, const std::string& ConfirmStatus) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter SetAppointmentConfirmationStatusForGuidID");
  try {
    const std::vector<int> appointments = AppointmentsOfTaskGuid(TaskGuidID);
    if (!appointments.empty()) {
      auto update = zel::CreateQuery(false);
      update->SetSQL(ConfirmationStatement(ConfirmStatus, "UNIQKEY"));
      for (int id : appointments) {
        update->ParamByName("CONFIRM_STATUS").SetAsString(ConfirmStatus);
        update->ParamByName("CURRENT_DATE").SetAsDateTime(FContext.ClientNow());
        update->ParamByName("UNIQKEY").SetAsInteger(id);
        update->ExecSQL();
        // RowsAffected is 0 when the guard kept the old status, so only rows that changed are
        // counted.
        FContext.Metrics().ConfirmationsWritten(ConfirmStatus, update->RowsAffected());
        try {
          // Standing orders are attached even when the guard changed no row.
          TChecklistTask::AttachPatientStandingOrders(id, FContext.Clock(), FSubscription);
        } catch (const std::exception& e) {
          // The status is written; the standing orders are tried again by the next sweep.
          log.WriteError(std::string("Failure in SetAppointmentConfirmationStatusForGuidID: "
                                     "TCheckListTask.AttachPatientStandingOrders: ") +
                         e.what());
        }
      }
    }
    // The GUID is marked applied whether or not it named any appointment. An exception above skips
    // this step.
    auto applied = zel::CreateQuery(false);
    applied->SetSQL("UPDATE TASK_GUID SET IS_APPLIED=1 WHERE ID = :TASK_GUID_ID");
    applied->ParamByName("TASK_GUID_ID").SetAsString(TaskGuidID);
    applied->ExecSQL();
  } catch (const std::exception& e) {
    zel::RaiseChained("SetAppointmentConfirmationStatusForGuidID", e);
  }
  log.WriteTrace("Exit SetAppointmentConfirmationStatusForGuidID");
}

void TAppointmentConfirmation::SetAppointmentConfirmationStatus(int ScheduleID,
                                                                const std::string& ConfirmStatus) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter SetAppointmentConfirmationStatus");
  try {
    // The given appointment first, then the others confirmed by the same reminders (for
    // instance siblings booked together). An appointment reached twice is updated once.
    std::vector<int> appointments = {ScheduleID};
    {
      auto siblings = zel::CreateQuery(false);
      // ScheduleID is an int, so it becomes a plain number in the text. g1.id <> g2.id excludes
      // only a row paired with itself, so ScheduleID can come back through another row and is then
      // dropped below.
      siblings->SetSQL(
          "select distinct(g1.task_table_id) as TASK_TABLE_ID from guid_action g1 inner join "
          "guid_action g2 on g1.task_guid_id = g2.task_guid_id where g1.task_table = 'SCHEDULE' "
          "and g1.task_type = 'Confirm' and g2.task_table = 'SCHEDULE' and g2.task_type = "
          "'Confirm' and g2.task_table_id = " +
          std::to_string(ScheduleID) + " and g1.id <> g2.id");
      siblings->Open();
      for (; !siblings->Eof(); siblings->Next()) {
        const zel::TField& id = siblings->FieldByName("TASK_TABLE_ID");
        if (id.IsNull()) continue;
        const int sibling = id.AsInteger();
        // The linear search keeps first-seen order and drops repeats, including ScheduleID itself.
        if (std::find(appointments.begin(), appointments.end(), sibling) == appointments.end()) {
          appointments.push_back(sibling);
        }
      }
      siblings->Close();
    }

    auto update = zel::CreateQuery(false);
    update->SetSQL(ConfirmationStatement(ConfirmStatus, "SCHEDULE_ID"));
    for (int id : appointments) {
      update->ParamByName("CONFIRM_STATUS").SetAsString(ConfirmStatus);
      update->ParamByName("CURRENT_DATE").SetAsDateTime(FContext.ClientNow());
      update->ParamByName("SCHEDULE_ID").SetAsInteger(id);
      update->ExecSQL();
      FContext.Metrics().ConfirmationsWritten(ConfirmStatus, update->RowsAffected());
      try {
        TChecklistTask::AttachPatientStandingOrders(id, FContext.Clock(), FSubscription);
      } catch (const std::exception& e) {
        // One appointment's standing orders never keep its siblings unconfirmed; the sweep
        // attaches them later.
        log.WriteError(std::string("Failure in SetAppointmentConfirmationStatus: "
                                   "TCheckListTask.AttachPatientStandingOrders: ") +
                       e.what());
      }
    }

    // Only an overriding status marks applied, and only the TASK_GUID rows of the given
    // appointment; siblings' rows are not touched here.
    if (OverridesEveryStatus(ConfirmStatus)) {
      auto applied = zel::CreateQuery(false);
      applied->SetSQL(
          "UPDATE TASK_GUID SET IS_APPLIED=1 WHERE TASK_TABLE = 'SCHEDULE' AND TASK_TYPE = "
          "'Confirm' AND TASK_TABLE_ID = :TASK_TABLE_ID");
      applied->ParamByName("TASK_TABLE_ID").SetAsInteger(ScheduleID);
      applied->ExecSQL();
    }
  } catch (const std::exception& e) {
    zel::RaiseChained("SetAppointmentConfirmationStatus:", e);
  }
  log.WriteTrace("Exit SetAppointmentConfirmationStatus");
}

}  // namespace vx
