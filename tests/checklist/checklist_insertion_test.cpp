// Insertion of tasks into a patient's case for a visit date, removal of one task, and automatic
// completion of open tasks, on real practice databases.

#include <string>
#include <vector>

#include "msgservice/checklist/checklist_task.h"
#include "tests/checklist/checklist_fixture.h"

namespace vxtest::checklist {
namespace {

using vx::TChecklistTask;
using vx::TTaskList;

class ChecklistInsertionTest : public ChecklistTest {
 protected:
  static std::unique_ptr<TChecklistTask> Task(const std::string& table, const std::string& note,
                                              int workflowID, TDateTime due) {
    auto task = std::make_unique<TChecklistTask>();
    task->TaskName = table + ": " + note;
    task->WorkflowTable = table;
    task->WorkflowNote = note;
    task->WorkflowID = workflowID;
    task->TaskDate = due;
    task->TaskDept = 100;
    return task;
  }
  // Case `caseID` of patient `patno` with item `cli` and entry `cle` of status `status`.
  void AddOpenTask(int caseID, int patno, int cli, int cle, const std::string& table,
                   int workflowID, int status) {
    if (db().Rows("SELECT CASE_ID FROM CHECK_LIST_CASES WHERE CASE_ID=" + std::to_string(caseID))
            .empty()) {
      db().Exec("INSERT INTO CHECK_LIST_CASES (CASE_ID, PATNO) VALUES (:C, :P)",
                P({{"C", Int(caseID)}, {"P", Int(patno)}}));
    }
    if (db().Rows("SELECT CLI_ID FROM CHECK_LIST_ITEM WHERE CLI_ID=" + std::to_string(cli))
            .empty()) {
      db().Exec(
          "INSERT INTO CHECK_LIST_ITEM (CLI_ID, WORKFLOW_TABLE, WORKFLOW_ID) VALUES (:I, "
          ":T, :W)",
          P({{"I", Int(cli)}, {"T", Text(table)}, {"W", Int(workflowID)}}));
    }
    db().Exec(
        "INSERT INTO CHECK_LIST_ENTRY (CLE_ID, CLI_ID, CASE_ID, STATUS) VALUES (:E, :I, :C, "
        ":S)",
        P({{"E", Int(cle)}, {"I", Int(cli)}, {"C", Int(caseID)}, {"S", Int(status)}}));
  }
  std::vector<std::string> Statuses() {
    return db().Rows("SELECT CLE_ID, STATUS FROM CHECK_LIST_ENTRY ORDER BY CLE_ID");
  }
};

TEST_P(ChecklistInsertionTest, InsertsIntoTheCaseOfTheVisitDateWhatItLacks) {
  const TDateTime today = Now().DatePart();
  vx::SetCurrentUserID(9);
  TTaskList first;
  first.Add(Task("Resource", "Sheet", 31, today));
  first.Add(Task("Survey", "Pain", 8, today));
  TChecklistTask::InsertCheckListTasks("SCHEDULE", 5678, 1234, 41, 3, today, first, clock());
  EXPECT_EQ(db().Rows("SELECT PATNO, DESCRIPTION, VISIT_DATE, LOC_ID FROM CHECK_LIST_CASES"),
            std::vector<std::string>{"1234|Checklist tasks for SCHEDULE 5678|03/02/2026|3"});
  EXPECT_EQ(db().Count("ENC_ATTACH"), 0);  // the case is not linked to the record
  EXPECT_EQ(first.GetTask(0)->CreatedBy, 41);
  EXPECT_EQ(first.GetTask(0)->Status, 2);

  // Same table, note and workflow ID: present, whatever the due date; a new note is added.
  TTaskList second;
  second.Add(Task("Resource", "Sheet", 31, today + TDateTime(7)));
  second.Add(Task("Survey", "Pain (repeat)", 8, today));
  TChecklistTask::InsertCheckListTasks("SCHEDULE", 5678, 1234, 41, 3, today, second, clock());
  EXPECT_EQ(db().Count("CHECK_LIST_CASES"), 1);
  EXPECT_EQ(db().Rows("SELECT CLI.WORKFLOW_NOTE, CLE.CREATED_BY_STAFFID, CLE.STATUS FROM "
                      "CHECK_LIST_ENTRY CLE JOIN CHECK_LIST_ITEM CLI ON CLI.CLI_ID=CLE.CLI_ID "
                      "ORDER BY CLE.CLE_ID"),
            (std::vector<std::string>{"Sheet|41|2", "Pain|41|2", "Pain (repeat)|41|2"}));

  // A visit date with a time of day matches no case (cases are dated today): a new one each call.
  TTaskList third;
  third.Add(Task("Resource", "Sheet", 31, today));
  TChecklistTask::InsertCheckListTasks("SCHEDULE", 5678, 1234, 41, 3, Now(), third, clock());
  EXPECT_EQ(db().Count("CHECK_LIST_CASES"), 2);
  EXPECT_EQ(db().Count("CHECK_LIST_ENTRY"), 4);
  EXPECT_EQ(ChecklistEvents(),
            (std::vector<std::string>{"9|PATNO=1234", "9|PATNO=1234", "9|PATNO=1234"}));
}

TEST_P(ChecklistInsertionTest, RemovePostsItsEventEvenWhenNothingMatched) {
  AddOpenTask(10, 1234, 20, 30, "Survey", 8, 2);
  TChecklistTask::RemoveChecklistTask(30, 20, 1234);
  TChecklistTask::RemoveChecklistTask(-1, 0, 55);
  EXPECT_EQ(db().Count("CHECK_LIST_ENTRY") + db().Count("CHECK_LIST_ITEM"), 0);
  EXPECT_EQ(db().Count("CHECK_LIST_CASES"), 1);
  EXPECT_EQ(ChecklistEvents(), (std::vector<std::string>{"0|PATNO=1234", "0|PATNO=55"}));
}

TEST_P(ChecklistInsertionTest, AutoCompletionCompletesEveryEntryOfMatchingOpenItems) {
  AddOpenTask(10, 1234, 20, 30, "Survey", 8, 2);    // patient's item, open
  AddOpenTask(10, 1234, 20, 31, "Survey", 8, 3);    // same item, already completed
  AddOpenTask(10, 1234, 21, 32, "Survey", 0, 7);    // workflow ID 0, dispatched
  AddOpenTask(10, 1234, 22, 33, "Survey", 9, 4);    // other survey
  AddOpenTask(10, 1234, 23, 34, "Resource", 8, 2);  // other table
  AddOpenTask(11, 4321, 24, 35, "Survey", 8, 4);    // another patient
  AddOpenTask(11, 4321, 25, 36, "Survey", 0, 2);    // another patient, workflow ID 0
  vx::SetCurrentUserID(5);

  TChecklistTask::AutoCompleteCheckListTasks("Survey", 8, 1234, true, clock());
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{"30|3", "31|3", "32|3", "33|4", "34|2", "35|4", "36|2"}));
  EXPECT_EQ(db().Rows("SELECT COMPLETED_BY_STAFFID, END_TIME FROM CHECK_LIST_ENTRY WHERE "
                      "CLE_ID=31"),
            std::vector<std::string>{"5|03/02/2026 09:30:15"});  // completed again
  EXPECT_EQ(ChecklistEvents().size(), 3u);

  // Without a patient: exactly this workflow ID, every patient, one event per entry.
  db().Exec("DELETE FROM VXEVENT");
  TChecklistTask::AutoCompleteCheckListTasks("Survey", 8, 0, false, clock());
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{"30|3", "31|3", "32|3", "33|4", "34|2", "35|3", "36|2"}));
  EXPECT_EQ(ChecklistEvents(), std::vector<std::string>{"5|PATNO=4321"});

  db().Exec("DELETE FROM VXEVENT");
  TChecklistTask::AutoCompleteCheckListTasks("Followup", 1, 1234, false, clock());
  EXPECT_TRUE(ChecklistEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ChecklistInsertionTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::checklist
