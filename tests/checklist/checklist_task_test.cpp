// The checklist task record: loading by entry key, status changes, dispatch through the handler
// registry, the category maps and the code-table cache, on real practice databases.

#include "msgservice/checklist/checklist_task.h"

#include <memory>
#include <string>
#include <vector>

#include "msgservice/checklist/checklist_handlers.h"
#include "tests/checklist/checklist_fixture.h"
#include "zelkit/data/mem_data.h"

namespace vxtest::checklist {
namespace {

using vx::TChecklistTask;
using vx::TTaskList;

// Adds helpers that write rows straight into the practice database, then reads them back through
// the checklist task code.
class ChecklistTaskTest : public ChecklistTest {
 protected:
  // Case 10 of patient 1234 attached to appointment 5678; item 20 and entry 30 in it.
  void AddStoredTask() {
    db().Exec("INSERT INTO CHECK_LIST_CASES (CASE_ID, PATNO, DESCRIPTION) VALUES (10, 1234, 'c')");
    // The item's DEPARTMENT_ID, names, workflow fields and code columns are what FindTaskEntryID
    // copies into the task.
    db().Exec(
        "INSERT INTO CHECK_LIST_ITEM (CLI_ID, DEPARTMENT_ID, STATUS, TASK_NAME, TASK_DESCRIPTION, "
        "WORKFLOW_TABLE, WORKFLOW_ID, WORKFLOW_NOTE, DXCODES, ICD10_CODES, CPTCODES) VALUES (20, "
        "100, 27, 'Survey: Pain', 'Before', 'Survey', 8, 'Pain', 'dx', 'icd', 'cpt')");
    // Entry 30 starts open (status 2), with no completer and no end time.
    AddEntry(30, 20, 10, 2);
    // The attachment row is where the loaded task gets its EncTable and EncID.
    db().Exec(
        "INSERT INTO ENC_ATTACH (ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID) VALUES ('SCHEDULE', "
        "5678, 'Checklist', 10)");
  }
  // Every entry is created by staff 41 with fixed creation and review-deadline times. The review
  // deadline is what a loaded task reports as TaskDate.
  void AddEntry(int cle, int cli, int caseID, int status) {
    db().Exec(
        "INSERT INTO CHECK_LIST_ENTRY (CLE_ID, CLI_ID, CASE_ID, STATUS, DATE_CREATED, "
        "CREATED_BY_STAFFID, DATE_REVIEW_DEADLINE, END_TIME, COMPLETED_BY_STAFFID) VALUES (:E, :I, "
        ":C, :S, :DC, 41, :DD, NULL, NULL)",
        P({{"E", Int(cle)},
           {"I", Int(cli)},
           {"C", Int(caseID)},
           {"S", Int(status)},
           {"DC", zel::driver::Value::FromDateTime(TDateTime::FromParts(2026, 3, 1, 8, 5, 0))},
           {"DD", zel::driver::Value::FromDateTime(TDateTime::FromParts(2026, 3, 9))}}));
  }
  // CAT_DESCRIPTION holds the handler class name and GROUP_HARDWIRED the department as text. An
  // empty department reads back as department 0.
  void AddCategory(int id, const std::string& name, const std::string& handler,
                   const std::string& department) {
    db().Exec(
        "INSERT INTO VX_CATEGORIES (CAT_ID, CAT_GROUP_ID, CAT_NAME, CAT_DESCRIPTION, "
        "GROUP_HARDWIRED, STATUS) VALUES (:I, 15, :N, :H, :D, 2)",
        P({{"I", Int(id)}, {"N", Text(name)}, {"H", Text(handler)}, {"D", Text(department)}}));
  }
  // Gives "status|completer|end time", with "<null>" for empty columns. at(0) throws if the entry
  // does not exist.
  std::string EntryState(int cle) {
    return db()
        .Rows(
            "SELECT STATUS, COMPLETED_BY_STAFFID, END_TIME FROM CHECK_LIST_ENTRY WHERE "
            "CLE_ID=" +
            std::to_string(cle))
        .at(0);
  }
};

TEST_P(ChecklistTaskTest, LoadsEntryWithItemCaseAndAttachedRecord) {
  AddStoredTask();
  // An entry whose item is missing still loads its own entry fields. Its item fields stay empty or
  // 0.
  AddEntry(31, 99, 10, 4);  // its item is gone
  // An entry whose case is missing loads like an absent key: every field stays at its default.
  AddEntry(32, 20, 11, 2);  // its case is gone

  const auto task = TChecklistTask::FindTaskEntryID(30);
  EXPECT_EQ(task->CLEID, 30);
  EXPECT_EQ(task->CLIID, 20);
  EXPECT_EQ(task->CaseID, 10);
  EXPECT_EQ(task->PATNO, 1234);
  EXPECT_EQ(task->Status, 2);
  EXPECT_EQ(task->CreatedDate, TDateTime::FromParts(2026, 3, 1, 8, 5, 0));
  EXPECT_EQ(task->CreatedBy, 41);
  // A NULL end time loads as the default TDateTime, and a NULL completer as 0.
  EXPECT_EQ(task->EndDate, TDateTime());
  EXPECT_EQ(task->CompletedBy, 0);
  EXPECT_EQ(task->TaskName, "Survey: Pain");
  EXPECT_EQ(task->TaskDescription, "Before");
  EXPECT_EQ(task->TaskDate, TDateTime::FromParts(2026, 3, 9));
  EXPECT_EQ(task->TaskDept, 100);
  EXPECT_EQ(task->WorkflowTable, "Survey");
  EXPECT_EQ(task->WorkflowNote, "Pain");
  EXPECT_EQ(task->WorkflowID, 8);
  EXPECT_EQ(task->DxCodes, "dx");
  EXPECT_EQ(task->ICD10Codes, "icd");
  EXPECT_EQ(task->CPTCodes, "cpt");
  EXPECT_EQ(task->EncTable, "SCHEDULE");
  EXPECT_EQ(task->EncID, 5678);

  const auto orphan = TChecklistTask::FindTaskEntryID(31);
  EXPECT_EQ(orphan->CLEID, 31);
  EXPECT_EQ(orphan->Status, 4);
  EXPECT_EQ(orphan->TaskName, "");
  EXPECT_EQ(orphan->TaskDept, 0);

  // A missing key still returns an object, never nullptr, with CLEID 0.
  for (int missing : {32, 999}) {
    SCOPED_TRACE(missing);
    auto none = TChecklistTask::FindTaskEntryID(missing);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->CLEID, 0);
    EXPECT_EQ(none->PATNO, 0);
    EXPECT_EQ(none->TaskName, "");
    none->SetCompleted(clock());  // an unstored task: nothing written, nothing posted
  }
  // Entry 32 is untouched, which shows that completing the unloaded task did not reach it.
  EXPECT_EQ(EntryState(32), "2|<null>|<null>");
  EXPECT_TRUE(ChecklistEvents().empty());
}

TEST_P(ChecklistTaskTest, StatusChangesWriteTheEntryAndPostOneEventEach) {
  AddStoredTask();
  db().Connection().SetTag(-30);  // the practice runs half an hour behind the host
  vx::SetCurrentUserID(55);
  auto task = TChecklistTask::FindTaskEntryID(30);

  task->SetCompleted(clock());
  // The clock reads 09:30:15.250. The connection's tag of -30 shifts it to 09:00:15, and the
  // milliseconds are not shown.
  EXPECT_EQ(EntryState(30), "3|55|03/02/2026 09:00:15");
  vx::SetCurrentUserID(56);
  task->SetNotStarted();
  EXPECT_EQ(EntryState(30), "2|55|03/02/2026 09:00:15");  // completer and end time kept
  EXPECT_EQ(task->Status, 2);                             // the in-memory record is not changed
  // Each change posts one event under the user current at the time of the change: 55, then 56.
  EXPECT_EQ(ChecklistEvents(), (std::vector<std::string>{"55|PATNO=1234", "56|PATNO=1234"}));

  // Quotes, apostrophes and accented letters must be stored exactly as given.
  task->TaskName = "Survey: Pain's \"score\"";
  task->TaskDescription = "l'été";
  task->WorkflowNote = "it's";
  task->UpdateDescription();
  task->TaskDept = 7;
  // The department is written to the item whose key is passed, here item 20.
  task->UpdateItemDepartment(20);
  EXPECT_EQ(db().Rows("SELECT TASK_NAME, TASK_DESCRIPTION, WORKFLOW_NOTE, DEPARTMENT_ID FROM "
                      "CHECK_LIST_ITEM"),
            std::vector<std::string>{"Survey: Pain's \"score\"|l'été|it's|7"});
  EXPECT_EQ(ChecklistEvents().size(), 2u);  // the item updates post nothing

  // Keys of 0 or below touch nothing.
  TChecklistTask::SetTaskIDCompleted(0, clock());
  // Neither the negative key nor the zero key reaches the database.
  TChecklistTask::SetTaskIDNotStarted(-1);
  TChecklistTask::AddChargesForTaskID(0);
  // With CLIID 0, UpdateDescription writes nothing even though TaskName changed.
  task->CLIID = 0;
  task->TaskName = "changed";
  task->UpdateDescription();
  task->UpdateItemDepartment(0);
  EXPECT_EQ(db().Rows("SELECT TASK_NAME FROM CHECK_LIST_ITEM"),
            std::vector<std::string>{"Survey: Pain's \"score\""});
  EXPECT_EQ(ChecklistEvents().size(), 2u);

  // By key: the entry is loaded and completed.
  TChecklistTask::SetTaskIDCompleted(30, clock());
  // The completer is now 56 because the current user changed earlier. The end time is again
  // 09:00:15 because the clock has not moved.
  EXPECT_EQ(EntryState(30), "3|56|03/02/2026 09:00:15");
  EXPECT_EQ(ChecklistEvents().size(), 3u);
}

// A handler that records its calls and answers as told; the "moving" one puts the task on
// another entry before answering.
struct THandlerLog {
  // Static, so handlers made by the registry's factories can record calls without a reference to
  // the fixture. It is cleared before each case.
  static inline std::vector<int> Calls;
};
class TAnswerHandler final : public vx::IChecklistHandler {
 public:
  TAnswerHandler(bool answer, int moveTo) : FAnswer(answer), FMoveTo(moveTo) {}
  bool HandleChecklistTask(TChecklistTask& Task) override {
    THandlerLog::Calls.push_back(Task.CLEID);
    // Changing CLEID inside the handler shows which entry the dispatch then completes.
    if (FMoveTo != 0) Task.CLEID = FMoveTo;
    return FAnswer;
  }

 private:
  bool FAnswer;
  int FMoveTo;
};

// Registers four handler classes and five categories. "Ghost" names a class that was never
// registered, and the factory for "TNoHandler" yields no handler.
class DispatchTest : public ChecklistTaskTest {
 protected:
  void SetUp() override {
    ChecklistTaskTest::SetUp();
    // When the base SetUp skipped the engine there is no database, so nothing else may run.
    if (IsSkipped()) return;
    THandlerLog::Calls.clear();
    handlers_.Register("TDoneHandler", [] { return std::make_unique<TAnswerHandler>(true, 0); });
    handlers_.Register("TFailHandler", [] { return std::make_unique<TAnswerHandler>(false, 0); });
    handlers_.Register("TMovingHandler", [] { return std::make_unique<TAnswerHandler>(true, 31); });
    handlers_.Register("TNoHandler", [] { return nullptr; });
    AddCategory(1, "Vaccines", "tdonehandler", "12");  // class names compare without case
    AddCategory(2, "Refill", "TFailHandler", "");
    AddCategory(3, "Move", "TMovingHandler", "");
    AddCategory(4, "Nothing", "TNoHandler", "");
    AddCategory(5, "Ghost", "TNotRegistered", "");
    AddStoredTask();
    // A second open entry in the same item and case. The moving handler points the task at it.
    AddEntry(31, 20, 10, 2);
  }

  vx::TChecklistHandlers handlers_;
};

// Example row: for "Refill" with updateStatus, the handler answers false. Entry 30 gets status 7
// and completer 55 but no end time, and one event is posted. With updateStatus false, nothing is
// written and nothing is posted, whatever the handler answers. In the "Move" row, entry 30 is
// completed, not 31.
TEST_P(DispatchTest, HandlerOfTheCategoryDecidesAndTheDispatchedEntryIsCompleted) {
  struct TCase {
    const char* workflowTable;
    int cleid;
    bool updateStatus;
    bool expected;
    std::vector<int> calls;
    std::string entry30;
    std::string entry31;
    size_t events;
  };
  const std::string open = "2|<null>|<null>";
  const std::string done = "3|55|03/02/2026 09:30:15";
  const std::vector<TCase> cases = {
      {"Vaccines", 30, true, true, {30}, done, open, 2},
      {"vaccines", 30, false, true, {30}, open, open, 0},
      {"Refill", 30, true, false, {30}, "7|55|<null>", open, 1},
      {"Refill", 30, false, false, {30}, open, open, 0},
      {"Move", 30, true, true, {30}, done, open, 2},
      {"Vaccines", 0, true, true, {0}, open, open, 0},
      {"Nothing", 30, true, false, {}, open, open, 0},
      {"Ghost", 30, true, false, {}, open, open, 0},
      {"Unlisted", 30, true, false, {}, open, open, 0},
  };
  vx::SetCurrentUserID(55);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.workflowTable) + (c.updateStatus ? " with status" : ""));
    // Each case starts from open entries and no events, so results from one case do not carry into
    // the next.
    db().Exec("UPDATE CHECK_LIST_ENTRY SET STATUS=2, COMPLETED_BY_STAFFID=NULL, END_TIME=NULL");
    db().Exec("DELETE FROM VXEVENT");
    THandlerLog::Calls.clear();
    auto task = TChecklistTask::FindTaskEntryID(30);
    // Overrides the loaded key and workflow table so one stored entry serves every case.
    task->CLEID = c.cleid;
    task->WorkflowTable = c.workflowTable;
    EXPECT_EQ(task->DispatchTask(c.updateStatus, handlers_, clock()), c.expected);
    EXPECT_EQ(THandlerLog::Calls, c.calls);
    EXPECT_EQ(EntryState(30), c.entry30);
    EXPECT_EQ(EntryState(31), c.entry31);
    EXPECT_EQ(ChecklistEvents().size(), c.events);
    // Whatever was written to the database, the in-memory status stays 2.
    EXPECT_EQ(task->Status, 2);
  }
  // By key: the entry is loaded with its own workflow table ("Survey", not a category).
  EXPECT_FALSE(TChecklistTask::DispatchTaskID(30, true, handlers_, clock()));
}

TEST_P(DispatchTest, ListDispatchAnswersWithItsLastTask) {
  TTaskList empty;
  // An empty list answers true, and asking it for task 0 gives nullptr.
  EXPECT_TRUE(empty.DispatchList(true, handlers_, clock()));
  EXPECT_EQ(empty.GetTask(0), nullptr);

  auto listOf = [](const std::vector<const char*>& tables) {
    auto list = std::make_unique<TTaskList>();
    for (const char* table : tables) {
      auto task = std::make_unique<TChecklistTask>();
      task->WorkflowTable = table;
      list->Add(std::move(task));
    }
    return list;
  };
  // Only the last task's answer counts. Refill's false wins over the two successes before it, and
  // the next list's final Vaccines gives true despite Refill. Calls: 3 here plus 2 in the next
  // list (Ghost has no handler) makes 5.
  EXPECT_FALSE(listOf({"Vaccines", "Vaccines", "Refill"})->DispatchList(false, handlers_, clock()));
  EXPECT_TRUE(listOf({"Refill", "Ghost", "Vaccines"})->DispatchList(false, handlers_, clock()));
  EXPECT_EQ(THandlerLog::Calls.size(), 5u);
  const auto three = listOf({"a", "b", "c"});
  EXPECT_EQ(three->GetTask(2)->WorkflowTable, "c");
  // Indexes past the end or below zero give nullptr rather than failing.
  EXPECT_EQ(three->GetTask(3), nullptr);
  EXPECT_EQ(three->GetTask(-1), nullptr);
}

// The second practice reuses the key and name "Resource" with other values, to show that the
// cached maps are kept apart for each practice database.
TEST_P(ChecklistTaskTest, CategoryMapsAndCodeTablesAreReadOncePerPracticeDatabase) {
  AddCategory(1, "Resource", "TResourceHandler", "12");
  AddCategory(2, "Empty", "", "");
  auto addCode = [](TPractice& practice, const std::string& code, const std::string& text, int sort,
                    int gap, int archived) {
    practice.Exec(
        "INSERT INTO CODE_TABLE (GROUP_ID, CODE_ID, DESCRIPT, SORTCODE, REF_ID, ARCHIVE_FLAG) "
        "VALUES (85, :C, :T, :S, :G, :A)",
        P({{"C", Text(code)},
           {"T", Text(text)},
           {"S", Int(sort)},
           {"G", Int(gap)},
           {"A", Int(archived)}}));
  };
  // Codes are inserted out of sort order. "yearly" is archived.
  addCode(db(), "W", "weekly", 2, 7, 0);
  addCode(db(), "D", "daily", 1, 1, 0);
  addCode(db(), "Y", "yearly", 3, 365, 1);
  TPractice& second = SecondPractice();
  second.Exec(
      "INSERT INTO VX_CATEGORIES (CAT_ID, CAT_GROUP_ID, CAT_NAME, CAT_DESCRIPTION, "
      "GROUP_HARDWIRED) VALUES (1, 15, 'Resource', 'TOtherHandler', '99')");
  addCode(second, "M", "monthly", 1, 30, 0);

  auto descriptions = [](zel::TMemData& table) {
    std::vector<std::string> texts;
    for (table.First(); !table.Eof(); table.Next()) {
      texts.push_back(table.FieldByName("DESCRIPT").AsString() + "=" +
                      table.FieldByName("REF_ID").AsString());
    }
    return texts;
  };

  EXPECT_EQ(TChecklistTask::DepartmentIDForWorkflowTable("resource"), 12);
  EXPECT_EQ(TChecklistTask::DepartmentIDForWorkflowTable("Empty"), 0);
  EXPECT_EQ(TChecklistTask::DepartmentIDForWorkflowTable("Unlisted"), 0);
  EXPECT_EQ(TChecklistTask::DispatchClassForWorkflowTable("RESOURCE"), "TResourceHandler");
  zel::TMemData& current = *TChecklistTask::GetCodeTable(85, false);
  // Rows come back in SORTCODE order. The archived row appears only when the second argument is
  // true.
  EXPECT_EQ(descriptions(current), (std::vector<std::string>{"daily=1", "weekly=7"}));
  EXPECT_EQ(descriptions(*TChecklistTask::GetCodeTable(85, true)),
            (std::vector<std::string>{"daily=1", "weekly=7", "yearly=365"}));

  // Rows added later are not read again: the maps and tables are kept for the process.
  AddCategory(3, "Late", "TLateHandler", "4");
  // Rows added after the first read must not show up in the cached maps or tables.
  addCode(db(), "H", "hourly", 0, 0, 0);
  EXPECT_EQ(TChecklistTask::DepartmentIDForWorkflowTable("Late"), 0);
  EXPECT_EQ(TChecklistTask::DispatchClassForWorkflowTable("Late"), "");
  // The same object is returned, not a fresh read.
  EXPECT_EQ(&*TChecklistTask::GetCodeTable(85, false), &current);
  EXPECT_EQ(current.RecordCount(), 2);

  // Another practice in the same process reads its own rows, and the first keeps its own.
  second.MakeCurrent();
  // The second practice, once current, reads its own rows into its own maps.
  EXPECT_EQ(TChecklistTask::DepartmentIDForWorkflowTable("Resource"), 99);
  EXPECT_EQ(TChecklistTask::DispatchClassForWorkflowTable("Resource"), "TOtherHandler");
  EXPECT_EQ(descriptions(*TChecklistTask::GetCodeTable(85, false)),
            std::vector<std::string>{"monthly=30"});
  db().MakeCurrent();
  EXPECT_EQ(TChecklistTask::DepartmentIDForWorkflowTable("Resource"), 12);
  // Switching back returns the first practice's cached table, not a reload.
  EXPECT_EQ(&*TChecklistTask::GetCodeTable(85, false), &current);
}

TEST_P(ChecklistTaskTest, FollowupDescriptionComposesAndDecomposes) {
  db().Exec(
      "INSERT INTO CODE_TABLE (GROUP_ID, CODE_ID, DESCRIPT, SORTCODE, REF_ID) VALUES "
      "(85, 'W', 'weekly', 1, 7)");
  // An in-memory row with the same four fields the composing and splitting code reads and writes.
  zel::TMemData row;
  for (const char* name : {"TASK_DESCRIPTION", "APPT_COUNT", "APPT_FREQUENCY"}) {
    row.AddFieldDef(name, zel::driver::FieldType::String);
  }
  row.AddFieldDef("FREQUENCY_GAP", zel::driver::FieldType::Integer);
  row.Open();
  auto setRow = [&](const std::string& description, const std::string& count,
                    const std::string& frequency) {
    // Closing and reopening drops the previous record, so the row always holds exactly one.
    row.Close();
    row.Open();
    row.Append();
    row.FieldByName("TASK_DESCRIPTION").SetAsString(description);
    row.FieldByName("APPT_COUNT").SetAsString(count);
    row.FieldByName("APPT_FREQUENCY").SetAsString(frequency);
    // -1 makes a gap that decomposing left alone visible in the result.
    row.FieldByName("FREQUENCY_GAP").SetAsInteger(-1);
    row.Post();
  };

  struct TCompose {
    const char* description;
    const char* count;
    const char* frequency;
    const char* composed;
  };
  // Count "1" with frequency "once" gives the description alone. "Once" with a capital letter does
  // not match that case. Any other count or frequency gives "count|frequency|description", even
  // when parts are empty.
  for (const TCompose& c : std::vector<TCompose>{{"", "", "", ""},
                                                 {"Bring X-rays", "", "", "||Bring X-rays"},
                                                 {"Once only", "1", "once", "Once only"},
                                                 {"Twice", "2", "once", "2|once|Twice"},
                                                 {"Upper", "1", "Once", "1|Once|Upper"},
                                                 {"", "3", "weekly", "3|weekly|"}}) {
    SCOPED_TRACE(c.composed);
    setRow(c.description, c.count, c.frequency);
    EXPECT_EQ(TChecklistTask::RecomposeFollowupTaskDescription(row), c.composed);
  }

  struct TDecompose {
    const char* text;
    const char* expected;  // description|count|frequency|gap
  };
  // A split text fills count and frequency and looks up the gap: "weekly" maps to 7 through the
  // code table's REF_ID. "fortnightly" is not listed, so the gap stays -1, and a fourth part is
  // dropped. Text without "|" leaves the row unchanged.
  for (const TDecompose& c :
       std::vector<TDecompose>{{"3|weekly|See me", "See me|3|weekly|7"},
                               {"3|weekly", "|3|weekly|7"},
                               {"2|fortnightly|Later|dropped", "Later|2|fortnightly|-1"},
                               {"plain text", "plain text|c|f|-1"}}) {
    SCOPED_TRACE(c.text);
    setRow(c.text, "c", "f");
    TChecklistTask::DecomposeFollowupTaskDescription(row);
    const std::string decomposed = row.FieldByName("TASK_DESCRIPTION").AsString() + "|" +
                                   row.FieldByName("APPT_COUNT").AsString() + "|" +
                                   row.FieldByName("APPT_FREQUENCY").AsString() + "|" +
                                   row.FieldByName("FREQUENCY_GAP").AsString();
    EXPECT_EQ(decomposed, c.expected);
    const bool split = std::string(c.text).find('|') != std::string::npos;
    // Splitting leaves the row in edit state for the caller to post or cancel. Unsplit text leaves
    // it browsing.
    EXPECT_EQ(row.State(), split ? zel::TDataSetState::dsEdit : zel::TDataSetState::dsBrowse);
    // Cancelling returns the row to browse state before setRow closes and reopens it for the next
    // case.
    if (row.State() == zel::TDataSetState::dsEdit) row.Cancel();
  }
}

// Each suite runs once per engine. An engine that is not available is skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, ChecklistTaskTest, AllEngines(), EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, DispatchTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::checklist
