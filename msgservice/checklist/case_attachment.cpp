/*
 * Stores checklist tasks for an encounter. AutoInsertAttachedCheckListTasks finds the case linked
 * to the encounter in ENC_ATTACH or creates the case and the link. StoreMissingTasks then matches
 * each task against the case's existing entries, and AttachToCase writes a CHECK_LIST_ITEM row and
 * then a CHECK_LIST_ENTRY row for each task that has no match. Every query goes through
 * ChecklistQuery or AppendChecklistRow, so the writes join the current appointment transaction
 * when there is one.
 */
#include <memory>
#include <string>

#include "msgservice/checklist/appointment_transaction.h"
#include "msgservice/checklist/case_entries.h"
#include "msgservice/checklist/checklist_task.h"
#include "msgservice/checklist/survey_notification.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

// Due dates count as equal when their TotalMilliseconds agree, so differences below a millisecond
// are ignored.
bool SameMilliseconds(zel::TDateTime a, zel::TDateTime b) {
  return a.TotalMilliseconds() == b.TotalMilliseconds();
}

}  // namespace

void StoreMissingTasks(int CaseID, int Patno, int AddrID, TTaskList& TaskList, TEntryMatch Match,
                       const zel::IClock& Clock) {
  // Opened once before the loop, so entries that AttachToCase writes for earlier tasks are not
  // scanned again; two equal tasks are therefore both stored.
  auto entries = ChecklistQuery(false);
  entries->SetSQL(
      "select cle.*, clc.patno, cli.department_id, cli.task_name, cli.task_description, "
      "cli.workflow_table, cli.workflow_note, cli.workflow_id, cli.dxcodes, cli.cptcodes from "
      "check_list_entry cle inner join check_list_item cli on (cli.cli_id=cle.cli_id) inner join "
      "check_list_cases clc on (clc.case_id=cle.case_id) where CLC.CASE_ID=" +
      std::to_string(CaseID));
  entries->Open();
  for (int i = 0; i < TaskList.Count(); ++i) {
    TChecklistTask& task = *TaskList.GetTask(i);
    bool present = false;
    // The rows are scanned again from First for each task, and the scan stops after the first row
    // that leaves present true.
    for (entries->First(); !entries->Eof() && !present; entries->Next()) {
      present = entries->FieldByName("WORKFLOW_TABLE").AsString() == task.WorkflowTable &&
                entries->FieldByName("WORKFLOW_NOTE").AsString() == task.WorkflowNote &&
                entries->FieldByName("WORKFLOW_ID").AsInteger() == task.WorkflowID;
      // With AnyDueDate a workflow match ends the search. With SameDueDate a different deadline
      // resets present to false, and the scan goes on to later rows.
      if (!present || Match == TEntryMatch::AnyDueDate) continue;
      present = SameMilliseconds(entries->FieldByName("DATE_REVIEW_DEADLINE").AsDateTime(),
                                 task.TaskDate);
      // Only an entry that matches on date as well gets its item's department brought in line with
      // the task.
      if (present && entries->FieldByName("DEPARTMENT_ID").AsInteger() != task.TaskDept) {
        task.UpdateItemDepartment(entries->FieldByName("CLI_ID").AsInteger());
      }
    }
    // These fields are set for every task, matched or not, so the caller's list reflects the case
    // afterwards.
    task.PATNO = Patno;
    task.CaseID = CaseID;
    task.CreatedBy = AddrID;
    task.CreatedDate = TChecklistTask::GetAdjustedCurrentTime(Clock);
    if (task.Status == 0) task.Status = kStatusNotStarted;
    if (!present) {
      zel::ZelLogFile().WriteTrace("Calling Attach to Case");
      task.AttachToCase(Clock);
    }
  }
}

void TChecklistTask::AutoInsertAttachedCheckListTasks(const std::string& EncTable, int EncID,
                                                      int Patno, int AddrID, int LocID,
                                                      TTaskList& TaskList,
                                                      const zel::IClock& Clock) {
  int caseID = 0;
  auto links = ChecklistQuery(true);
  links->SetSQL("SELECT * FROM ENC_ATTACH WHERE ENC_TABLE=" + zel::SQLQuote(EncTable) +
                " AND ENC_ID=" + std::to_string(EncID) +
                " AND ATTACH_TABLE=" + zel::SQLQuote("Checklist"));
  links->Open();
  // When several links exist, the case of the first returned row is used.
  if (!links->IsEmpty()) {
    caseID = links->FieldByName("ATTACH_ID").AsInteger();
  } else {
    // The case is created first because the link row needs its ATTACH_ID. The link is appended to
    // the same live query, whose result set is empty here.
    caseID = CreateChecklistCase(EncTable, EncID, Patno, LocID, Clock);
    links->Append();
    links->FieldByName("ID").SetRequired(false);
    links->FieldByName("ENC_TABLE").SetAsString(EncTable);
    links->FieldByName("ENC_ID").SetAsInteger(EncID);
    links->FieldByName("ADDR_ID").SetAsInteger(AddrID);
    links->FieldByName("ATTACH_DATE").SetAsDateTime(GetAdjustedCurrentTime(Clock));
    links->FieldByName("ATTACH_TABLE").SetAsString("Checklist");
    links->FieldByName("ATTACH_ID").SetAsInteger(caseID);
    links->Post();
  }
  // SameDueDate: an existing entry with another deadline does not stop the task from being stored
  // again.
  StoreMissingTasks(caseID, Patno, AddrID, TaskList, TEntryMatch::SameDueDate, Clock);
  NotifyChecklistChanged(Patno);
}

int TChecklistTask::CreateChecklistCase(const std::string& EncTable, int EncID, int Patno,
                                        int LocID, const zel::IClock& Clock) {
  // Appends a new CHECK_LIST_CASES row through AppendChecklistRow; the database assigns CASE_ID
  // when the row is posted.
  auto query = AppendChecklistRow("CHECK_LIST_CASES", "CASE_ID", "CASE_ID = -1");
  query->FieldByName("PATNO").SetAsInteger(Patno);
  query->FieldByName("DESCRIPTION")
      .SetAsString("Checklist tasks for " + EncTable +
                   (EncID != 0 ? " " + std::to_string(EncID) : std::string()));
  // Only the date part of the clock's now is kept, with no time of day.
  query->FieldByName("VISIT_DATE").SetAsDateTime(Clock.Now().DatePart());
  query->FieldByName("LOC_ID").SetAsInteger(LocID);
  query->Post();
  // Read after Post, when the database has assigned the key.
  return query->FieldByName("CASE_ID").AsInteger();
}

void TChecklistTask::AttachToCase(const zel::IClock& Clock) {
  {
    // The item is stored first because the entry refers to its CLI_ID. Each block also releases
    // its query before the next one opens.
    auto item = AppendChecklistRow("CHECK_LIST_ITEM", "CLI_ID", "CLI_ID=0");
    item->FieldByName("DEPARTMENT_ID").SetAsInteger(TaskDept);
    item->FieldByName("STATUS").SetAsInteger(kItemStatus);
    item->FieldByName("TASK_NAME").SetAsString(TaskName);
    item->FieldByName("TASK_DESCRIPTION").SetAsString(TaskDescription);
    item->FieldByName("WORKFLOW_TABLE").SetAsString(WorkflowTable);
    item->FieldByName("WORKFLOW_ID").SetAsInteger(WorkflowID);
    item->FieldByName("WORKFLOW_NOTE").SetAsString(WorkflowNote);
    item->FieldByName("DXCODES").SetAsString(DxCodes);
    item->FieldByName("ICD10_CODES").SetAsString(ICD10Codes);
    item->FieldByName("CPTCODES").SetAsString(CPTCodes);
    item->Post();
    CLIID = item->FieldByName("CLI_ID").AsInteger();
  }
  {
    auto entry = AppendChecklistRow("CHECK_LIST_ENTRY", "CLE_ID", "CLE_ID=0");
    entry->FieldByName("CLI_ID").SetAsInteger(CLIID);
    entry->FieldByName("CASE_ID").SetAsInteger(CaseID);
    entry->FieldByName("STATUS").SetAsInteger(Status);
    entry->FieldByName("CREATED_BY_STAFFID").SetAsInteger(CreatedBy);
    entry->FieldByName("DATE_CREATED").SetAsDateTime(CreatedDate);
    entry->FieldByName("DATE_REVIEW_DEADLINE").SetAsDateTime(TaskDate);
    entry->Post();
    CLEID = entry->FieldByName("CLE_ID").AsInteger();
  }
  // Runs only after both rows are posted, with CLIID and CLEID already set.
  NotifySurveyPatient(*this, Clock);
}

}  // namespace vx
