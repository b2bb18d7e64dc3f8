#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgservice/checklist/checklist_caches.h"
#include "zelkit/core/clock.h"
#include "zelkit/core/date_time.h"

namespace zel {
class TDataSet;
class TMemData;
}  // namespace zel

// Checklist tasks (unit uCheckListTask): one checklist task, the list that owns tasks, and the
// class operations that store, complete, dispatch and attach tasks. A task joins three tables: the
// case (CHECK_LIST_CASES), the item that says what is to be done (CHECK_LIST_ITEM) and the entry
// that puts the item into the case with its status (CHECK_LIST_ENTRY).
//
// Every statement runs on localDBConnection() (the client being processed) through CreateQuery;
// nothing here opens a connection of its own. Every operation runs on the thread that processes
// the clients. Nothing catches a database failure unless its comment says so: the query layer's
// exception reaches the caller and the statements already executed stay executed, except inside
// AttachPatientStandingOrders, whose writes for one appointment form one transaction.
//
// "Now": operations that write a time take the clock to read it from (the host's clock by
// default). Times written (DATE_CREATED, END_TIME, ATTACH_DATE) are the practice-local time of
// GetAdjustedCurrentTime; case dates and due dates use the plain local date.
//
// The class is split by concern:
//   checklist_task.cpp          the record, loading by entry key, status changes, dispatch,
//                               CHECKLIST_CHANGED, GetAdjustedCurrentTime, TTaskList
//   checklist_caches.cpp        the workflow-category maps and the code-table cache (per client
//                               database)
//   checklist_handlers.cpp      the handler registry that dispatch is given
//   appointment_transaction.cpp the one transaction of an appointment's standing orders and the
//                               queries that take part in it
//   standing_orders.cpp         AttachPatientStandingOrders, the template lookup, the
//                               standing-order queries, the builders, the follow-up description
//   case_attachment.cpp         AutoInsertAttachedCheckListTasks, CreateChecklistCase, AttachToCase
//   survey_notification.cpp     the survey channel: subscription or secure message
//   workflow_attachments.cpp    the ENC_ATTACH links and the ATTACH_EXISTS refresh
//   checklist_insertion.cpp     InsertCheckListTasks, RemoveChecklistTask,
//                               AutoCompleteCheckListTasks
namespace vx {

// The host's clock (zel::SystemClock()), for the default arguments below.
const zel::IClock& HostClock();

// Entry status codes (CHECK_LIST_ENTRY.STATUS).
inline constexpr int kStatusNotStarted = 2;
inline constexpr int kStatusCompleted = 3;
inline constexpr int kStatusOpen = 4;
inline constexpr int kStatusDispatched = 7;
// CHECK_LIST_ITEM.STATUS of every item this system inserts.
inline constexpr int kItemStatus = 27;

class TChecklistHandlers;
class TTaskList;
struct TTallyscribeConnection;

class TChecklistTask {
 public:
  // ---- The record: every field 0 or empty in a new task -----------------------------------
  int32_t CLEID = 0;  // CHECK_LIST_ENTRY.CLE_ID; 0 while the task is not stored
  int32_t CLIID = 0;  // CHECK_LIST_ITEM.CLI_ID
  int32_t CaseID = 0;
  int32_t PATNO = 0;
  int32_t Status = 0;  // entry STATUS
  zel::TDateTime CreatedDate;
  int32_t CreatedBy = 0;
  zel::TDateTime EndDate;
  int32_t CompletedBy = 0;
  std::string TaskName;
  std::string TaskDescription;
  zel::TDateTime TaskDate;  // DATE_REVIEW_DEADLINE, the due date
  int32_t TaskDept = 0;     // item DEPARTMENT_ID
  std::string WorkflowTable;
  std::string WorkflowNote;
  int32_t WorkflowID = 0;
  std::string DxCodes;
  std::string ICD10Codes;
  std::string CPTCodes;
  std::string EncTable;  // ENC_TABLE of the record the case is attached to
  int32_t EncID = 0;     // ENC_ID of that record

  TChecklistTask() = default;

  // ---- Constructors -------------------------------------------------------------------------

  // A new task with every field copied from `Source`.
  static std::unique_ptr<TChecklistTask> CreateFrom(const TChecklistTask& Source);
  // A new task loaded from the entry CLE_ID = `CLE_ID`, its item, its case and the record the
  // case is attached to. Without such an entry (or when its case is missing) every field stays 0
  // or empty; never null.
  static std::unique_ptr<TChecklistTask> FindTaskEntryID(int CLE_ID);

  // ---- Record operations and status changes ----------------------------------------------

  // Department of the workflow category `AWorkflowTable` (VX_CATEGORIES group 15, names without
  // regard to case): its GROUP_HARDWIRED as an integer, 0 when not listed or not a number.
  static int DepartmentIDForWorkflowTable(const std::string& AWorkflowTable);
  // Handler class name of the workflow category; empty when not listed.
  static std::string DispatchClassForWorkflowTable(const std::string& AWorkflowTable);
  // Loads the entry and returns DispatchTask(UpdateStatus, Handlers) of it.
  static bool DispatchTaskID(int CLEID, bool UpdateStatus, const TChecklistHandlers& Handlers,
                             const zel::IClock& Clock = HostClock());
  // When CLEID > 0: loads the entry and completes it / sets it not started / adds its charges.
  static void SetTaskIDCompleted(int CLEID, const zel::IClock& Clock = HostClock());
  static void SetTaskIDNotStarted(int CLEID);
  static void AddChargesForTaskID(int CLEID);
  // Practice-local now: the clock's local time moved by the minutes of localDBConnection's Tag.
  static zel::TDateTime GetAdjustedCurrentTime(const zel::IClock& Clock = HostClock());

  // Runs the handler registered in `Handlers` for the class of this task's workflow category.
  // Returns false,
  // writing nothing, when the category, its class or the class's handler is not found. With
  // `UpdateStatus` and a stored task, the entry becomes 7 (dispatched) before the handler runs
  // (with CHECKLIST_CHANGED) and 3 (completed) when the handler returns true, also when the
  // handler changed CLEID. Returns the handler's result; the in-memory Status stays as it was.
  bool DispatchTask(bool UpdateStatus, const TChecklistHandlers& Handlers,
                    const zel::IClock& Clock = HostClock());
  // Writes TaskName, TaskDescription and WorkflowNote to the item (when CLIID > 0). No event.
  void UpdateDescription();
  // Writes TaskDept as the department of item `ItemID` (when ItemID > 0). No event.
  void UpdateItemDepartment(int ItemID);
  // When CLEID > 0: entry status 3 with CurrentUserID and END_TIME = adjusted now, AddCharges,
  // CHECKLIST_CHANGED for PATNO. The in-memory fields stay as they were.
  void SetCompleted(const zel::IClock& Clock = HostClock());
  // When CLEID > 0: entry status 2 (completer and end time kept), CHECKLIST_CHANGED for PATNO.
  void SetNotStarted();
  // A hook for the charges of a completed task; nothing to charge in this system.
  void AddCharges();

  // Posts CHECKLIST_CHANGED with the message "PATNO=" + Patno and CurrentUserID as the user,
  // through the process-wide event manager on the current client's database.
  static void NotifyChecklistChanged(int Patno);
  // The rows of code-table group `GroupID` (current codes only unless `IncludeArchived`), ordered
  // by SORTCODE, as a table owned by the current client database's cache: read once, then the
  // same table on every call. Callers may move its cursor and locate rows, never free it; the
  // lease keeps other workers off the table while it lives.
  static TCodeTableLease GetCodeTable(uint8_t GroupID, bool IncludeArchived);

  // ---- Standing orders ---------------------------------------------------------------------

  // Attaches the standing orders of the appointment SCHEDULE.UNIQKEY = ScheduleID: the workflow
  // steps of its encounter template (found by template name, else by visit code) become tasks of
  // a checklist case attached to the appointment. `Clock` gives "now" (the host's local
  // date-time). Returns false, writing nothing, when a template is already attached to the
  // appointment, or when the appointment has no patient or neither template name nor visit code.
  // Otherwise records the template attachment (key 0 when no template was found) and returns
  // true: an appointment is processed once.
  //
  // All writes for the appointment (template attachment, case, items, entries, links, secure
  // message, CHECKLIST_CHANGED) form one transaction on localDBConnection: on failure it is rolled
  // back and the exception reaches the caller, so the next call tries the appointment again. When
  // a transaction of the connection's UpdateTransaction is already active, the writes join it
  // and its owner commits or rolls back. Survey subscriptions are posted only after the commit
  // (with a joined transaction: when the call returns); their failures are logged, never raised.
  // The survey subscriptions are sent with the strict defaults of TTallyscribeConnection.
  static bool AttachPatientStandingOrders(int ScheduleID, const zel::IClock& Clock);
  // The same, with the survey subscriptions sent with `Subscription` (the engine passes the
  // transport settings it read at start).
  static bool AttachPatientStandingOrders(int ScheduleID, const zel::IClock& Clock,
                                          const TTallyscribeConnection& Subscription);

  // The standing orders of template (`TemplateTable`, `TemplateID`) put into the case of the
  // record (`EncTable`, `EncID`) of patient `vPatno`: the patient's next appointment from today
  // gives provider and location, then the four kinds of tasks are built and inserted.
  static void CreatePatientStandingOrders(const std::string& TemplateTable,
                                          const std::string& EncTable, int TemplateID, int EncID,
                                          int vPatno, const zel::IClock& Clock = HostClock());
  // Append one task per standing-order step of the kind (ADD_TO_CHECK_LIST 2, DEPARTMENT_ID 100)
  // of the template, in row order.
  static void CreatePatientStandingResourceTasks(TTaskList& TaskList,
                                                 const std::string& TemplateTable, int TemplateID,
                                                 const zel::IClock& Clock = HostClock());
  static void CreatePatientStandingSurveyTasks(TTaskList& TaskList,
                                               const std::string& TemplateTable, int TemplateID,
                                               const zel::IClock& Clock = HostClock());
  static void CreatePatientStandingFollowupTasks(TTaskList& TaskList,
                                                 const std::string& TemplateTable, int TemplateID,
                                                 const zel::IClock& Clock = HostClock());
  // Steps of the workflow categories whose VX_CATEGORIES STATUS is 2; due date = the database's
  // current date plus WORKFLOW_ID days.
  static void CreatePatientStandingChecklistTasks(TTaskList& TaskList,
                                                  const std::string& TemplateTable, int TemplateID,
                                                  const zel::IClock& Clock = HostClock());
  // A new task built from the current row of a dataset of template steps (the caller owns it).
  static std::unique_ptr<TChecklistTask> CreateResourceTask(zel::TDataSet& DataSet,
                                                            const zel::IClock& Clock = HostClock());
  static std::unique_ptr<TChecklistTask> CreateSurveyTask(zel::TDataSet& DataSet,
                                                          const zel::IClock& Clock = HostClock());
  static std::unique_ptr<TChecklistTask> CreateFollowupTask(zel::TDataSet& DataSet,
                                                            const zel::IClock& Clock = HostClock());
  static std::unique_ptr<TChecklistTask> CreateChecklistTask(
      zel::TDataSet& DataSet, const zel::IClock& Clock = HostClock());
  // Follow-up description from the current row's APPT_COUNT, APPT_FREQUENCY and
  // TASK_DESCRIPTION: count|frequency|description; the description alone for a count of at most
  // 1 with frequency "once"; empty when all three are empty.
  static std::string RecomposeFollowupTaskDescription(zel::TDataSet& DataSet);
  // The reverse, on the current row (put into edit mode, not posted): a TASK_DESCRIPTION holding
  // "|" is split into APPT_COUNT, APPT_FREQUENCY (and FREQUENCY_GAP from code-table group 85,
  // when the dataset has it and the frequency is listed) and TASK_DESCRIPTION.
  static void DecomposeFollowupTaskDescription(zel::TDataSet& DataSet);
  // Inserts into the case attached to (`EncTable`, `EncID`) (created and attached when there is
  // none) the tasks of `TaskList` that the case lacks (same workflow table, due date, note and
  // workflow ID); an existing match of another department gets the task's department. Each task
  // gets the patient, case, creator `AddrID` and adjusted creation time. Posts CHECKLIST_CHANGED
  // once.
  static void AutoInsertAttachedCheckListTasks(const std::string& EncTable, int EncID, int Patno,
                                               int AddrID, int LocID, TTaskList& TaskList,
                                               const zel::IClock& Clock = HostClock());
  // Inserts a case of patient `Patno` dated today at location `LocID`, titled "Checklist tasks
  // for " + EncTable (+ " " + EncID when not 0); returns its CASE_ID.
  static int CreateChecklistCase(const std::string& EncTable, int EncID, int Patno, int LocID,
                                 const zel::IClock& Clock = HostClock());
  // Stores this task as a new item and a new entry of case CaseID (CLIID and CLEID receive the
  // keys) and runs the survey notification: a survey task of department 100 reaches the patient
  // through the subscription service when "IC_PORTAL" is active, else through a secure message
  // when "INTELICHRT" is active and the "VX_Portal" login is complete, else not at all
  // (survey_notification.h). `Clock` gives the subscription request its times.
  void AttachToCase(const zel::IClock& Clock = HostClock());

  // ---- Workflow attachments (ENC_ATTACH) --------------------------------------------------

  // Adds the link unless it exists; true when a row was inserted. Nothing (false) when EncTable
  // or AttachTable is empty or EncID is 0. Refreshes the ATTACH_EXISTS flag of a chart note or
  // referral letter either way.
  static bool AddWorkflowAttachment(const std::string& EncTable, int EncID,
                                    const std::string& AttachTable, int AttachID,
                                    const zel::IClock& Clock = HostClock());
  // Deletes the one link (no flag refresh).
  static void RemoveWorkflowAttachment(const std::string& EncTable, int EncID,
                                       const std::string& AttachTable, int AttachID);
  // Sets ATTACH_EXISTS of chart note / referral letter `iNote` from its links; only for the
  // table names "CHARTNOTES" and "REFERALLETTER" exactly.
  static void Attachment_Upd_RecordFlag(const std::string& sTableNm, int iNote);
  // The attached keys of the record, in row order, joined by ","; empty when none or when a
  // table is empty or EncID is 0.
  static std::string GetWorkflowAttachments(const std::string& EncTable, int EncID,
                                            const std::string& AttachTable);
  // The records linked to (`AttachTable`, `AttachID`), joined by ",": their ENC_IDs of table
  // `EncTable`, or TABLE=ID items of every table when `EncTable` is empty.
  static std::string GetAttachedWorkflowRecords(const std::string& AttachTable, int AttachID,
                                                const std::string& EncTable);
  // Moves every link of the old record to the new one (no flag refresh).
  static void MoveAllWorkflowAttachments(const std::string& OldEncTable, int OldEncID,
                                         const std::string& NewEncTable, int NewEncID);
  // Deletes the record's links of one attached kind (no flag refresh).
  static void RemoveAllAttachments(const std::string& EncTable, int EncID,
                                   const std::string& AttachTable);
  // Deletes every link to (`AttachTable`, `AttachID`) and refreshes the flags of the chart notes
  // and referral letters that were linked.
  static void RemoveAttachedWorkflowRecords(const std::string& AttachTable, int AttachID);

  // ---- Insertion and automatic completion -------------------------------------------------

  // Stores the tasks of `TaskList` that the patient's case dated `AsOfDate` lacks (same workflow
  // table, note and workflow ID); without such a case one is created (dated today, not linked).
  // Posts CHECKLIST_CHANGED once.
  static void InsertCheckListTasks(const std::string& EncTable, int EncID, int Patno, int AddrID,
                                   int LocID, zel::TDateTime AsOfDate, TTaskList& TaskList,
                                   const zel::IClock& Clock = HostClock());
  // Deletes entry CLEID and item CLIID, then posts CHECKLIST_CHANGED for PATNO.
  static void RemoveChecklistTask(int CLEID, int CLIID, int PATNO);
  // Completes every entry of the items of workflow (`WorkflowTable`, `WorkflowID`) that have an
  // open entry (2, 4 or 7): of patient `Patno` (items with WORKFLOW_ID 0 included), or of every
  // patient when Patno is 0. `AlertUser` has no effect.
  static void AutoCompleteCheckListTasks(const std::string& WorkflowTable, int WorkflowID,
                                         int Patno, bool AlertUser,
                                         const zel::IClock& Clock = HostClock());
};

// A list that owns its tasks.
class TTaskList {
 public:
  TTaskList() = default;
  TTaskList(const TTaskList&) = delete;
  TTaskList& operator=(const TTaskList&) = delete;

  void Add(std::unique_ptr<TChecklistTask> Task) { FTasks.push_back(std::move(Task)); }
  int Count() const { return static_cast<int>(FTasks.size()); }
  // The task at `idx`; null when `idx` is negative or not below Count.
  TChecklistTask* GetTask(int idx) const;
  // DispatchTask(UpdateStatus, Handlers) on each task in order; the last task's result, true when
  // empty.
  bool DispatchList(bool UpdateStatus, const TChecklistHandlers& Handlers,
                    const zel::IClock& Clock = HostClock());

 private:
  std::vector<std::unique_ptr<TChecklistTask>> FTasks;
};

}  // namespace vx
