/*
 * Loads a checklist task from its entry key, changes an entry's status and dispatches a task to
 * the handler registered for its workflow category, posting CHECKLIST_CHANGED after each status
 * write. The static ...ID operations load the entry with FindTaskEntryID and call the matching
 * member, so they act on the stored row rather than on a caller's copy. Category maps and code
 * tables come from the per-database ChecklistCaches. TTaskList owns tasks and dispatches them in
 * order.
 */
#include "msgservice/checklist/checklist_task.h"

#include "msgservice/checklist/appointment_transaction.h"
#include "msgservice/checklist/checklist_caches.h"
#include "msgservice/checklist/checklist_handlers.h"
#include "msgservice/common/current_user.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/service/zel_evt_mgr.h"

namespace vx {

const zel::IClock& HostClock() { return *zel::SystemClock(); }

std::unique_ptr<TChecklistTask> TChecklistTask::CreateFrom(const TChecklistTask& Source) {
  return std::make_unique<TChecklistTask>(Source);
}

std::unique_ptr<TChecklistTask> TChecklistTask::FindTaskEntryID(int CLE_ID) {
  auto task = std::make_unique<TChecklistTask>();
  auto query = ChecklistQuery(false);
  // The item is left-joined but the case is inner-joined, so an entry without its case yields no
  // row. EncTable and EncID come from the case's ENC_ATTACH link of kind 'Checklist'; with several
  // links only the first row is read.
  query->SetSQL(
      "select cle.*, clc.patno, cli.department_id, cli.task_name, cli.task_description, "
      "cli.workflow_table, cli.workflow_note, cli.workflow_id, cli.dxcodes, cli.icd10_codes, "
      "cli.cptcodes, ea.enc_table, ea.enc_id from check_list_entry cle LEFT join check_list_item "
      "cli on (cli.cli_id=cle.cli_id) inner join check_list_cases clc on "
      "(clc.case_id=cle.case_id) left outer join enc_attach ea on (ea.attach_table='Checklist' "
      "and ea.attach_id=clc.case_id) where CLE.CLE_ID=" +
      std::to_string(CLE_ID));
  query->Open();
  // Returning an empty task instead of null lets callers chain a member call. Its CLEID of 0 makes
  // SetCompleted, SetNotStarted and DispatchTask's status writes do nothing.
  if (query->IsEmpty()) return task;
  auto text = [&](const char* name) { return query->FieldByName(name).AsString(); };
  auto integer = [&](const char* name) { return query->FieldByName(name).AsInteger(); };
  auto date = [&](const char* name) { return query->FieldByName(name).AsDateTime(); };
  task->CLEID = integer("CLE_ID");
  task->CLIID = integer("CLI_ID");
  task->CaseID = integer("CASE_ID");
  task->PATNO = integer("PATNO");
  task->Status = integer("STATUS");
  task->CreatedDate = date("DATE_CREATED");
  task->CreatedBy = integer("CREATED_BY_STAFFID");
  task->EndDate = date("END_TIME");
  task->CompletedBy = integer("COMPLETED_BY_STAFFID");
  task->TaskName = text("TASK_NAME");
  task->TaskDescription = text("TASK_DESCRIPTION");
  task->TaskDate = date("DATE_REVIEW_DEADLINE");
  task->TaskDept = integer("DEPARTMENT_ID");
  task->WorkflowTable = text("WORKFLOW_TABLE");
  task->WorkflowNote = text("WORKFLOW_NOTE");
  task->WorkflowID = integer("WORKFLOW_ID");
  task->DxCodes = text("DXCODES");
  task->ICD10Codes = text("ICD10_CODES");
  task->CPTCodes = text("CPTCODES");
  task->EncTable = text("ENC_TABLE");
  task->EncID = integer("ENC_ID");
  return task;
}

int TChecklistTask::DepartmentIDForWorkflowTable(const std::string& AWorkflowTable) {
  return zel::DigitsToInt(
      ChecklistCaches().CategoryMapValue(TCategoryMap::Department, AWorkflowTable));
}

std::string TChecklistTask::DispatchClassForWorkflowTable(const std::string& AWorkflowTable) {
  return ChecklistCaches().CategoryMapValue(TCategoryMap::HandlerClass, AWorkflowTable);
}

bool TChecklistTask::DispatchTaskID(int CLEID, bool UpdateStatus,
                                    const TChecklistHandlers& Handlers, const zel::IClock& Clock) {
  return FindTaskEntryID(CLEID)->DispatchTask(UpdateStatus, Handlers, Clock);
}

void TChecklistTask::SetTaskIDCompleted(int CLEID, const zel::IClock& Clock) {
  if (CLEID > 0) FindTaskEntryID(CLEID)->SetCompleted(Clock);
}

void TChecklistTask::SetTaskIDNotStarted(int CLEID) {
  if (CLEID > 0) FindTaskEntryID(CLEID)->SetNotStarted();
}

void TChecklistTask::AddChargesForTaskID(int CLEID) {
  if (CLEID > 0) FindTaskEntryID(CLEID)->AddCharges();
}

zel::TDateTime TChecklistTask::GetAdjustedCurrentTime(const zel::IClock& Clock) {
  const zel::TZel_Connection* connection = zel::localDBConnection();
  // The connection's Tag is taken as a minute offset: Tag 60 with a clock reading 10:00 gives
  // 11:00. Without a connection, the clock's time is used unchanged.
  return zel::AddMinutes(connection != nullptr ? connection->Tag() : 0, Clock.Now());
}

bool TChecklistTask::DispatchTask(bool UpdateStatus, const TChecklistHandlers& Handlers,
                                  const zel::IClock& Clock) {
  std::unique_ptr<IChecklistHandler> handler =
      Handlers.Create(DispatchClassForWorkflowTable(WorkflowTable));
  // Nothing is written before the handler is known, so an unmapped category leaves the entry
  // untouched.
  if (!handler) return false;
  if (UpdateStatus && CLEID != 0) {
    // Status 7 is stored before the handler runs, so it stays 7 when the handler returns false or
    // throws.
    ExecuteChecklistStatement(
        "UPDATE CHECK_LIST_ENTRY SET STATUS=" + std::to_string(kStatusDispatched) +
        ",COMPLETED_BY_STAFFID=" + std::to_string(CurrentUserID()) +
        " WHERE CLE_ID=" + std::to_string(CLEID));
    NotifyChecklistChanged(PATNO);
  }
  // The key is saved because the handler may replace CLEID. For example, if entry 10 is dispatched
  // and the handler sets CLEID to 12, SetTaskIDCompleted reloads and completes entry 10, and entry
  // 12 is left as it is.
  const int dispatched = CLEID;
  const bool handled = handler->HandleChecklistTask(*this);
  if (handled && UpdateStatus && CLEID != 0) {
    // The entry that was dispatched is the one completed, even when the handler moved the task
    // to another entry.
    if (CLEID == dispatched) {
      // When the entry is unchanged, it is completed from this task's own fields, including a
      // PATNO the handler may have changed.
      SetCompleted(Clock);
    } else {
      SetTaskIDCompleted(dispatched, Clock);
    }
  }
  return handled;
}

void TChecklistTask::UpdateDescription() {
  // An item not yet stored (CLIID 0) is skipped; text values go through SQLQuote.
  if (CLIID <= 0) return;
  ExecuteChecklistStatement("UPDATE CHECK_LIST_ITEM SET TASK_NAME=" + zel::SQLQuote(TaskName) +
                            ",TASK_DESCRIPTION=" + zel::SQLQuote(TaskDescription) +
                            ",WORKFLOW_NOTE=" + zel::SQLQuote(WorkflowNote) +
                            " WHERE CLI_ID=" + std::to_string(CLIID));
}

void TChecklistTask::UpdateItemDepartment(int ItemID) {
  if (ItemID <= 0) return;
  ExecuteChecklistStatement("update check_list_item set department_id=" + std::to_string(TaskDept) +
                            " where cli_id=" + std::to_string(ItemID));
}

void TChecklistTask::SetCompleted(const zel::IClock& Clock) {
  if (CLEID <= 0) return;
  // The completer is the current user and END_TIME is the practice-local time, not the raw clock.
  // Charges and the event follow only after the update has succeeded.
  ExecuteChecklistStatement(
      "UPDATE CHECK_LIST_ENTRY SET STATUS=" + std::to_string(kStatusCompleted) +
      ",COMPLETED_BY_STAFFID=" + std::to_string(CurrentUserID()) + ",END_TIME=" +
      zel::SQLDateTime(GetAdjustedCurrentTime(Clock)) + " WHERE CLE_ID=" + std::to_string(CLEID));
  AddCharges();
  NotifyChecklistChanged(PATNO);
}

void TChecklistTask::SetNotStarted() {
  if (CLEID <= 0) return;
  // Only STATUS changes, so COMPLETED_BY_STAFFID and END_TIME of a completed entry remain.
  ExecuteChecklistStatement(
      "UPDATE CHECK_LIST_ENTRY SET STATUS=" + std::to_string(kStatusNotStarted) +
      " WHERE CLE_ID=" + std::to_string(CLEID));
  NotifyChecklistChanged(PATNO);
}

void TChecklistTask::AddCharges() {}

void TChecklistTask::NotifyChecklistChanged(int Patno) {
  // The message carries only the patient number, e.g. "PATNO=42".
  zel::GetEventManager().PostZelEvent("CHECKLIST_CHANGED", "PATNO=" + std::to_string(Patno),
                                      CurrentUserID());
}

TCodeTableLease TChecklistTask::GetCodeTable(uint8_t GroupID, bool IncludeArchived) {
  return ChecklistCaches().CodeTable(GroupID, IncludeArchived);
}

TChecklistTask* TTaskList::GetTask(int idx) const {
  if (idx < 0 || idx >= Count()) return nullptr;
  return FTasks[static_cast<size_t>(idx)].get();
}

bool TTaskList::DispatchList(bool UpdateStatus, const TChecklistHandlers& Handlers,
                             const zel::IClock& Clock) {
  bool result = true;
  // Every task is dispatched even after one returns false, and each result replaces the previous
  // one: results false then true give true.
  for (auto& task : FTasks) result = task->DispatchTask(UpdateStatus, Handlers, Clock);
  return result;
}

}  // namespace vx
