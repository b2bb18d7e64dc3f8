/*
 * Attaches a scheduled appointment's visit template to the appointment and turns the template's
 * workflow steps into checklist tasks. AttachPatientStandingOrders sets the thread's subscription
 * settings and opens an appointment transaction, then AttachInTransaction does the work. That work
 * reads the appointment's patient, template name and visit code, finds the template with
 * FindTemplate, records the link, and calls CreatePatientStandingOrders.
 * CreatePatientStandingOrders looks up the patient's next provider and location. It then runs four
 * step queries (resource, survey, follow-up, checklist) through AppendStandingTasks into one list
 * and hands that list to AutoInsertAttachedCheckListTasks. Follow-up descriptions pack count,
 * frequency and text into one "|"-separated field, which Recompose and Decompose convert to and
 * from.
 */
#include <exception>
#include <string>
#include <vector>

#include "msgservice/checklist/appointment_transaction.h"
#include "msgservice/checklist/checklist_task.h"
#include "msgservice/checklist/survey_notification.h"
#include "zelkit/core/text.h"
#include "zelkit/data/mem_data.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

void Trace(const std::string& text) { zel::ZelLogFile().WriteTrace(text); }

// "Enter: " and "Exit: " trace lines around a main operation; an operation left by an exception
// writes no "Exit: " line.
class TTraceScope {
 public:
  explicit TTraceScope(const char* name) : FName(name), FUncaught(std::uncaught_exceptions()) {
    Trace(std::string("Enter: ") + FName);
  }
  ~TTraceScope() {
    // The destructor compares the current count with the count saved at construction. A higher
    // count means the scope is being unwound by a thrown exception.
    if (std::uncaught_exceptions() == FUncaught) Trace(std::string("Exit: ") + FName);
  }
  TTraceScope(const TTraceScope&) = delete;
  TTraceScope& operator=(const TTraceScope&) = delete;

 private:
  const char* FName;
  int FUncaught;
};

// The clock's current moment with its time part dropped. It is the default due date of every built
// task and the lower bound of the appointment search.
zel::TDateTime Today(const zel::IClock& Clock) { return Clock.Now().DatePart(); }

// The first row's NOTE_ID of a template lookup; `found` tells whether a row came back.
int TemplateKey(zel::TZelQuery& query, bool& found) {
  query.Open();
  found = !query.IsEmpty();
  // Fields(0) is the only selected column, NOTE_ID. An empty result gives 0 and sets found to
  // false.
  return found ? query.Fields(0).AsInteger() : 0;
}

// One standing-order query: the select text, the template, the kind filter and the common filter.
// One task per row, in row order, made by `build`.
template <class Builder>
void AppendStandingTasks(TTaskList& TaskList, const std::string& select,
                         const std::string& TemplateTable, int TemplateID,
                         const std::string& kindFilter, Builder build) {
  auto query = ChecklistQuery(false);
  // The statement ends with the quoted template table, so `select` must end with
  // "TEMPLATE_TABLE=", and `kindFilter` must start with " AND". For example, a survey query on
  // table ENC_NOTE with template 42 ends "TEMPLATE_TABLE='ENC_NOTE' AND TEMPLATE_ID=42 AND
  // WORKFLOW_TABLE='Survey' AND (ADD_TO_CHECK_LIST=2) AND (DEPARTMENT_ID=100)".
  query->SetSQL(select + zel::SQLQuote(TemplateTable) +
                " AND TEMPLATE_ID=" + std::to_string(TemplateID) + kindFilter +
                " AND (ADD_TO_CHECK_LIST=2) AND (DEPARTMENT_ID=100)");
  query->Open();
  // Tasks are appended after whatever the list already holds, so successive calls on one list
  // accumulate in call order.
  for (query->First(); !query->Eof(); query->Next()) TaskList.Add(build(*query));
}

// The fields every builder takes from the row: name (with its prefix), department, due date
// today, workflow note.
std::unique_ptr<TChecklistTask> NewStepTask(zel::TDataSet& DataSet, const std::string& namePrefix,
                                            const zel::IClock& Clock) {
  auto task = std::make_unique<TChecklistTask>();
  task->WorkflowNote = DataSet.FieldByName("WORKFLOW_NOTE").AsString();
  // The prefix is followed by the step's note. For example, "Survey: " and "Intake" give "Survey:
  // Intake". The resource builder uses the prefix "Handout: ", the follow-up builder "Sched f/u:
  // ", and the checklist builder none.
  task->TaskName = namePrefix + task->WorkflowNote;
  task->TaskDescription = DataSet.FieldByName("TASK_DESCRIPTION").AsString();
  task->TaskDept = DataSet.FieldByName("DEPARTMENT_ID").AsInteger();
  // Only CreateChecklistTask replaces this date, and only when the row carries a non-null,
  // non-zero DUE_DATE.
  task->TaskDate = Today(Clock);
  return task;
}

// Copies the three code texts unchanged. Only the survey and checklist builders call it.
void TakeCodes(zel::TDataSet& DataSet, TChecklistTask& task) {
  task.DxCodes = DataSet.FieldByName("DXCODE").AsString();
  task.ICD10Codes = DataSet.FieldByName("ICD10_CODE").AsString();
  task.CPTCodes = DataSet.FieldByName("CPTCODES").AsString();
}

// The shared select list of the resource, survey and follow-up queries. The checklist query writes
// out its own list because it selects a computed DUE_DATE in place of WORKFLOW_ID.
const char* const kStepColumns =
    "SELECT ID, WORKFLOW_TABLE, WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, "
    "DXCODE, ICD10_CODE, CPTCODES, TASK_DESCRIPTION";

// Statements of the template lookup, in order of trial.
const char* const kPhysicalTemplateByName =
    "SELECT NOTE_ID FROM PHYSTMPL WHERE UPPER(FRM_NM)= :ENC_TEMPLATE";
// Binds :ENC_TEMPLATE to the upper-cased template name, as the first statement does.
const char* const kNoteTemplateByName =
    "SELECT NOTE_ID FROM ENC_NOTE WHERE (PATNO=-100) AND UPPER(ENC_FORM_TEMPLATE)= :ENC_TEMPLATE";
// Takes no parameter. FindTemplate appends the quoted, upper-cased visit code to it.
const char* const kNoteTemplateByCode =
    "SELECT NOTE_ID FROM ENC_NOTE WHERE (PATNO=-100) AND UPPER(ENC_FORM_TEMPLATE)=";

// The appointment's template: its key (the last NOTE_ID read, 0 when none) and table ("PHYSICAL"
// or "ENC_NOTE", empty when no key above 0 was found). Names are compared in upper case on both
// sides; the upper case of the appointment's texts covers letters beyond ASCII as the databases'
// UPPER does.
int FindTemplate(const std::string& templateName, const std::string& visitCode,
                 std::string& templateTable) {
  const std::string upperName = zel::Utf8UpperCase(templateName);
  int key = 0;
  bool found = false;
  struct TTrial {
    const char* table;
    std::string sql;
    bool byName;
  };
  // Trials run in this order, and the first one that yields a key above 0 decides both the key and
  // the table.
  const std::vector<TTrial> trials = {
      {"PHYSICAL", kPhysicalTemplateByName, true},
      {"ENC_NOTE", kNoteTemplateByName, true},
      {"ENC_NOTE", kNoteTemplateByCode + zel::SQLQuote(zel::Utf8UpperCase(visitCode)), false},
  };
  for (const TTrial& trial : trials) {
    // A fresh query is opened for each trial.
    auto query = ChecklistQuery(false);
    query->SetSQL(trial.sql);
    // Only the name trials bind the parameter. The code trial already has its value inlined in the
    // text.
    if (trial.byName) query->ParamByName("ENC_TEMPLATE").SetAsString(upperName);
    const int read = TemplateKey(*query, found);
    // A trial with no row leaves the previous key in place. A row whose NOTE_ID is 0 or negative
    // replaces the key but does not stop the search. For example, PHYSTMPL giving 0, no name
    // match, and a code match of 57 yields table "ENC_NOTE" and key 57.
    if (found) key = read;
    if (key > 0) {
      templateTable = trial.table;
      return key;
    }
  }
  // Reached when no trial gave a positive key. In that case templateTable is left as the caller
  // passed it.
  return key;
}

bool AttachInTransaction(int ScheduleID, const zel::IClock& Clock) {
  // An existing "Template" attachment on this schedule row means the orders were already made, so
  // the method returns false and changes nothing.
  if (!TChecklistTask::GetWorkflowAttachments("SCHEDULE", ScheduleID, "Template").empty()) {
    return false;
  }
  Trace("After GetWorkflowAttachments");
  int patno = 0;
  std::string templateName, visitCode;
  {
    auto query = ChecklistQuery(false);
    query->SetSQL("SELECT PATNO, ENC_TEMPLATE, CODE1 FROM SCHEDULE WHERE UNIQKEY=" +
                  std::to_string(ScheduleID));
    query->Open();
    if (!query->IsEmpty()) {
      // PATNO is read as text and reduced to its digits before the conversion.
      patno = zel::DigitsToInt(query->FieldByName("PATNO").AsString());
      templateName = query->FieldByName("ENC_TEMPLATE").AsString();
      visitCode = query->FieldByName("CODE1").AsString();
    }
  }
  // Without a patient, or with neither a template name nor a visit code, there is nothing to look
  // up.
  if (patno == 0 || (templateName.empty() && visitCode.empty())) return false;

  std::string templateTable;
  const int templateID = FindTemplate(templateName, visitCode, templateTable);
  if (templateID > 0) Trace("Template ID is greater than 0");
  // AddWorkflowAttachment returns false when the link already existed, and then no orders are
  // created.
  if (!TChecklistTask::AddWorkflowAttachment("SCHEDULE", ScheduleID, "Template", templateID,
                                             Clock)) {
    return false;
  }
  Trace("Calling Create Patient standing orders");
  TChecklistTask::CreatePatientStandingOrders(templateTable, "SCHEDULE", templateID, ScheduleID,
                                              patno, Clock);
  return true;
}

}  // namespace

bool TChecklistTask::AttachPatientStandingOrders(int ScheduleID, const zel::IClock& Clock) {
  // Uses a default-constructed TTallyscribeConnection as the subscription settings.
  return AttachPatientStandingOrders(ScheduleID, Clock, TTallyscribeConnection{});
}

bool TChecklistTask::AttachPatientStandingOrders(int ScheduleID, const zel::IClock& Clock,
                                                 const TTallyscribeConnection& Subscription) {
  TTraceScope trace("AttachPatientStandingOrders");
  // Survey subscriptions started anywhere below this point on this thread use `Subscription`. The
  // scope is restored when the method returns.
  TSurveySubscriptionScope subscription(Subscription);
  TAppointmentTransaction transaction;
  const bool attached = AttachInTransaction(ScheduleID, Clock);
  // Commit runs for both a true and a false result. It is skipped only when AttachInTransaction
  // throws.
  transaction.Commit();
  return attached;
}

void TChecklistTask::CreatePatientStandingOrders(const std::string& TemplateTable,
                                                 const std::string& EncTable, int TemplateID,
                                                 int EncID, int vPatno, const zel::IClock& Clock) {
  TTraceScope trace("CreatePatientStandingOrders");
  // These values are used when the patient has no appointment dated today or later: provider 0 and
  // location 1.
  int provider = 0, location = 1;
  {
    // The day is bound as a date, so both engines compare dates with dates.
    auto query = ChecklistQuery(false);
    // ORDER BY DATE1 puts the earliest appointment from today onward first, and only that first
    // row is read.
    query->SetSQL("SELECT ADDR_ID, LOC_ID FROM SCHEDULE where DATE1>= :TODAY AND PATNO=" +
                  std::to_string(vPatno) + " ORDER BY DATE1");
    query->ParamByName("TODAY").SetAsDate(Today(Clock));
    query->Open();
    if (!query->IsEmpty()) {
      provider = query->FieldByName("ADDR_ID").AsInteger();
      location = query->FieldByName("LOC_ID").AsInteger();
    }
  }
  TTaskList list;
  // The call order fixes the order of tasks in the list: resource, survey, follow-up, then
  // checklist.
  CreatePatientStandingResourceTasks(list, TemplateTable, TemplateID, Clock);
  CreatePatientStandingSurveyTasks(list, TemplateTable, TemplateID, Clock);
  CreatePatientStandingFollowupTasks(list, TemplateTable, TemplateID, Clock);
  CreatePatientStandingChecklistTasks(list, TemplateTable, TemplateID, Clock);
  Trace("Calling auto insert checklist tasks");
  AutoInsertAttachedCheckListTasks(EncTable, EncID, vPatno, provider, location, list, Clock);
}

void TChecklistTask::CreatePatientStandingResourceTasks(TTaskList& TaskList,
                                                        const std::string& TemplateTable,
                                                        int TemplateID, const zel::IClock& Clock) {
  // The left outer join keeps steps that have no matching URL_LIST row. WORKFLOW_ID is the join
  // key to URL_LIST_ID.
  AppendStandingTasks(
      TaskList,
      std::string(kStepColumns) +
          ", URL_ADDRESS FROM TEMPLATE_WORKFLOW LEFT OUTER JOIN URL_LIST ON "
          "(URL_LIST.URL_LIST_ID=TEMPLATE_WORKFLOW.WORKFLOW_ID)  WHERE TEMPLATE_TABLE=",
      TemplateTable, TemplateID, " AND WORKFLOW_TABLE='Resource'",
      [&](zel::TDataSet& row) { return CreateResourceTask(row, Clock); });
}

void TChecklistTask::CreatePatientStandingSurveyTasks(TTaskList& TaskList,
                                                      const std::string& TemplateTable,
                                                      int TemplateID, const zel::IClock& Clock) {
  AppendStandingTasks(TaskList,
                      std::string(kStepColumns) + " FROM TEMPLATE_WORKFLOW WHERE TEMPLATE_TABLE=",
                      TemplateTable, TemplateID, " AND WORKFLOW_TABLE='Survey'",
                      [&](zel::TDataSet& row) { return CreateSurveyTask(row, Clock); });
}

void TChecklistTask::CreatePatientStandingFollowupTasks(TTaskList& TaskList,
                                                        const std::string& TemplateTable,
                                                        int TemplateID, const zel::IClock& Clock) {
  // The two empty columns exist so that RecomposeFollowupTaskDescription can read APPT_COUNT and
  // APPT_FREQUENCY from these rows.
  AppendStandingTasks(TaskList,
                      std::string(kStepColumns) +
                          ", '' AS APPT_COUNT, '' AS APPT_FREQUENCY FROM TEMPLATE_WORKFLOW WHERE "
                          "TEMPLATE_TABLE=",
                      TemplateTable, TemplateID, " AND WORKFLOW_TABLE='Followup'",
                      [&](zel::TDataSet& row) { return CreateFollowupTask(row, Clock); });
}

void TChecklistTask::CreatePatientStandingChecklistTasks(TTaskList& TaskList,
                                                         const std::string& TemplateTable,
                                                         int TemplateID, const zel::IClock& Clock) {
  const zel::TZel_Connection* connection = zel::localDBConnection();
  // With no local connection, the non-MySQL form is used.
  const bool mysql = connection != nullptr && connection->ProviderName() == "MySQL";
  // The due date is today plus WORKFLOW_ID days. For example, a WORKFLOW_ID of 7 gives a date a
  // week from today.
  const std::string dueDate = mysql ? "ADDDATE(CURRENT_DATE, WORKFLOW_ID)"
                                    : "CAST(CURRENT_TIMESTAMP + WORKFLOW_ID AS DATE)";
  // Takes steps whose WORKFLOW_TABLE names a VX_CATEGORIES row with the given group and status,
  // rather than one fixed kind.
  AppendStandingTasks(
      TaskList,
      "SELECT ID, WORKFLOW_TABLE, WORKFLOW_NOTE, " + dueDate + " AS DUE_DATE," +
          " ADD_TO_CHECK_LIST, DEPARTMENT_ID, DXCODE, ICD10_CODE, CPTCODES, TASK_DESCRIPTION" +
          " FROM TEMPLATE_WORKFLOW" + " WHERE TEMPLATE_TABLE=",
      TemplateTable, TemplateID,
      " AND WORKFLOW_TABLE IN (SELECT CAT_NAME FROM VX_CATEGORIES WHERE CAT_GROUP_ID=15 AND "
      "STATUS=2)",
      [&](zel::TDataSet& row) { return CreateChecklistTask(row, Clock); });
}

std::unique_ptr<TChecklistTask> TChecklistTask::CreateResourceTask(zel::TDataSet& DataSet,
                                                                   const zel::IClock& Clock) {
  auto task = NewStepTask(DataSet, "Handout: ", Clock);
  task->WorkflowTable = "Resource";
  // For resource steps, WORKFLOW_ID is the URL_LIST key used by the join.
  task->WorkflowID = DataSet.FieldByName("WORKFLOW_ID").AsInteger();
  return task;
}

std::unique_ptr<TChecklistTask> TChecklistTask::CreateSurveyTask(zel::TDataSet& DataSet,
                                                                 const zel::IClock& Clock) {
  auto task = NewStepTask(DataSet, "Survey: ", Clock);
  task->WorkflowTable = "Survey";
  task->WorkflowID = DataSet.FieldByName("WORKFLOW_ID").AsInteger();
  TakeCodes(DataSet, *task);
  return task;
}

std::unique_ptr<TChecklistTask> TChecklistTask::CreateFollowupTask(zel::TDataSet& DataSet,
                                                                   const zel::IClock& Clock) {
  auto task = NewStepTask(DataSet, "Sched f/u: ", Clock);
  // Replaces the plain description that NewStepTask set with the packed form.
  task->TaskDescription = RecomposeFollowupTaskDescription(DataSet);
  task->WorkflowTable = DataSet.FieldByName("WORKFLOW_TABLE").AsString();
  return task;
}

std::unique_ptr<TChecklistTask> TChecklistTask::CreateChecklistTask(zel::TDataSet& DataSet,
                                                                    const zel::IClock& Clock) {
  auto task = NewStepTask(DataSet, "", Clock);
  const zel::TField& due = DataSet.FieldByName("DUE_DATE");
  // A null or zero DUE_DATE keeps today's date.
  if (!due.IsNull() && due.AsDateTime().TotalMilliseconds() != 0) task->TaskDate = due.AsDateTime();
  task->WorkflowTable = DataSet.FieldByName("WORKFLOW_TABLE").AsString();
  TakeCodes(DataSet, *task);
  return task;
}

std::string TChecklistTask::RecomposeFollowupTaskDescription(zel::TDataSet& DataSet) {
  const std::string description = DataSet.FieldByName("TASK_DESCRIPTION").AsString();
  const std::string count = DataSet.FieldByName("APPT_COUNT").AsString();
  const std::string frequency = DataSet.FieldByName("APPT_FREQUENCY").AsString();
  // All three empty gives an empty description.
  if (description.empty() && count.empty() && frequency.empty()) return {};
  // A count of at most 1 together with the frequency "once" keeps the bare description. For
  // example, "1", "once" and "Recheck" give "Recheck".
  if (zel::DigitsToInt(count) <= 1 && frequency == "once") return description;
  // For example, "3", "weekly" and "Recheck" give "3|weekly|Recheck". The rows built by
  // CreatePatientStandingFollowupTasks carry empty count and frequency, so a description "X" gives
  // "||X".
  return count + "|" + frequency + "|" + description;
}

void TChecklistTask::DecomposeFollowupTaskDescription(zel::TDataSet& DataSet) {
  const std::string text = DataSet.FieldByName("TASK_DESCRIPTION").AsString();
  // Text without "|" is left as it is, and the data set stays in its current state.
  if (text.find('|') == std::string::npos) return;
  const std::vector<std::string> pieces = zel::Split(text, "|");
  // Puts the data set into edit mode unless it is already editing or inserting. Posting the
  // changes is left to the caller.
  if (DataSet.State() != zel::TDataSetState::dsEdit &&
      DataSet.State() != zel::TDataSetState::dsInsert) {
    DataSet.Edit();
  }
  if (!pieces.empty()) DataSet.FieldByName("APPT_COUNT").SetAsString(pieces[0]);
  if (pieces.size() >= 2) {
    DataSet.FieldByName("APPT_FREQUENCY").SetAsString(pieces[1]);
    // FREQUENCY_GAP is optional. When present, it receives the REF_ID of the code-table row whose
    // DESCRIPT equals the frequency, and it is left unchanged when no row matches.
    if (zel::TField* gap = DataSet.FindField("FREQUENCY_GAP")) {
      const TCodeTableLease frequencies = GetCodeTable(85, false);
      if (frequencies->Locate({"DESCRIPT"}, {zel::driver::Value::FromText(pieces[1])})) {
        gap->SetAsInteger(frequencies->FieldByName("REF_ID").AsInteger());
      }
    }
  }
  // For example, "3|weekly|Recheck" leaves "Recheck". With fewer than three pieces, such as
  // "2|monthly", the description becomes empty.
  DataSet.FieldByName("TASK_DESCRIPTION").SetAsString(pieces.size() >= 3 ? pieces[2] : "");
}

}  // namespace vx
