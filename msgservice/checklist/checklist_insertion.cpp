/*
 * Stores, removes and automatically completes a patient's checklist tasks. Each operation builds
 * its SQL text from its arguments and runs it on ChecklistQuery queries. InsertCheckListTasks and
 * RemoveChecklistTask end with one CHECKLIST_CHANGED event. AutoCompleteCheckListTasks posts no
 * event itself: each entry it completes posts one through SetTaskIDCompleted and SetCompleted.
 */
#include <string>

#include "msgservice/checklist/appointment_transaction.h"
#include "msgservice/checklist/case_entries.h"
#include "msgservice/checklist/checklist_task.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"

namespace vx {

void TChecklistTask::InsertCheckListTasks(const std::string& EncTable, int EncID, int Patno,
                                          int AddrID, int LocID, zel::TDateTime AsOfDate,
                                          TTaskList& TaskList, const zel::IClock& Clock) {
  int caseID = 0;
  {
    // The case is found by patient and exact VISIT_DATE. With several matches the first row's
    // CASE_ID is used; with none, a new case is created. The inner scope ends this query before
    // the tasks are stored.
    auto cases = ChecklistQuery(true);
    cases->SetSQL("SELECT * FROM CHECK_LIST_CASES WHERE PATNO=" + std::to_string(Patno) +
                  " AND VISIT_DATE=" + zel::SQLDateTime(AsOfDate));
    cases->Open();
    caseID = cases->IsEmpty() ? CreateChecklistCase(EncTable, EncID, Patno, LocID, Clock)
                              : cases->FieldByName("CASE_ID").AsInteger();
  }
  // AnyDueDate counts a task as present when the case already has one with the same workflow
  // table, note and workflow ID, whatever its due date.
  StoreMissingTasks(caseID, Patno, AddrID, TaskList, TEntryMatch::AnyDueDate, Clock);
  NotifyChecklistChanged(Patno);
}

void TChecklistTask::RemoveChecklistTask(int CLEID, int CLIID, int PATNO) {
  auto query = ChecklistQuery(true);
  query->SetSQL("delete from check_list_entry where cle_id=" + std::to_string(CLEID));
  // The two deletes are separate statements: if the second fails, the entry stays deleted.
  query->ExecSQL();
  query->SetSQL("delete from check_list_item where cli_id=" + std::to_string(CLIID));
  query->ExecSQL();
  NotifyChecklistChanged(PATNO);
}

void TChecklistTask::AutoCompleteCheckListTasks(const std::string& WorkflowTable, int WorkflowID,
                                                int Patno, bool AlertUser,
                                                const zel::IClock& Clock) {
  (void)AlertUser;  // accepted for callers; nothing alerts a user in this system
  const std::string table = zel::SQLQuote(WorkflowTable);
  const std::string id = std::to_string(WorkflowID);
  std::string items;
  {
    auto query = ChecklistQuery(false);
    // With Patno 0, items with WORKFLOW_ID 0 are not matched, and no case join limits the rows to
    // one patient.
    if (Patno != 0) {
      query->SetSQL(
          "SELECT CLI.CLI_ID FROM CHECK_LIST_ITEM CLI INNER JOIN CHECK_LIST_ENTRY CLE ON "
          "(CLE.CLI_ID=CLI.CLI_ID) INNER JOIN CHECK_LIST_CASES CLC ON (CLC.CASE_ID=CLE.CASE_ID) "
          "WHERE (CLC.PATNO=" +
          std::to_string(Patno) + ") " + "AND (CLI.WORKFLOW_TABLE=" + table + ") " +
          "AND ((CLI.WORKFLOW_ID=" + id + ") " + "OR (CLI.WORKFLOW_ID=0)) " +
          "AND (CLE.STATUS IN (2,4,7))");
    } else {
      query->SetSQL("SELECT CLI.CLI_ID FROM CHECK_LIST_ITEM CLI WHERE (CLI.WORKFLOW_TABLE=" +
                    table + ") " + "AND (CLI.WORKFLOW_ID=" + id + ") " +
                    "AND EXISTS (SELECT CLE.CLE_ID FROM CHECK_LIST_ENTRY CLE " +
                    "WHERE (CLE.CLI_ID=CLI.CLI_ID) AND (CLE.STATUS IN (2,4,7)))");
    }
    query->Open();
    for (query->First(); !query->Eof(); query->Next()) {
      // Keys are joined as "12,15" for the IN list. An item with several open entries appears more
      // than once, which IN ignores.
      if (!items.empty()) items += ",";
      items += std::to_string(query->Fields(0).AsInteger());
    }
  }
  if (items.empty()) return;
  auto entries = ChecklistQuery(false);
  // Every entry of each collected item is completed, not only the open ones.
  entries->SetSQL("SELECT CLE.CLE_ID FROM CHECK_LIST_ENTRY CLE WHERE CLE.CLI_ID IN (" + items +
                  ")");
  entries->Open();
  for (entries->First(); !entries->Eof(); entries->Next()) {
    SetTaskIDCompleted(entries->Fields(0).AsInteger(), Clock);
  }
}

}  // namespace vx
