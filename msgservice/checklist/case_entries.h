#pragma once

#include "zelkit/core/clock.h"

// Storing a list of tasks into an existing checklist case: the step shared by the standing
// orders and by the insertion of tasks for a visit date.
namespace vx {

class TTaskList;

// How a task is matched with an entry already in the case. Both compare WORKFLOW_TABLE,
// WORKFLOW_NOTE and WORKFLOW_ID exactly (letter case included).
enum class TEntryMatch {
  // The due date must be equal too, and a matching entry of another department gets the task's
  // department.
  SameDueDate,
  // The due date and the department are not looked at.
  AnyDueDate,
};

// Reads the entries of case `CaseID` once, then for each task in list order: sets PATNO, CaseID,
// CreatedBy = `AddrID`, CreatedDate = the adjusted now and Status 2 when it is 0, and stores the
// task (AttachToCase) unless an entry matches it. Tasks equal to each other are all stored.
// Posts nothing; raises the query layer's exceptions.
void StoreMissingTasks(int CaseID, int Patno, int AddrID, TTaskList& TaskList, TEntryMatch Match,
                       const zel::IClock& Clock);

}  // namespace vx
