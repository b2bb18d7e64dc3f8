#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel {
class TZel_Transaction;
class TZelQuery;
}  // namespace zel

// The unit of work of one appointment's standing orders, and the queries of the checklist that
// take part in it.
namespace vx {

// While alive, every query made by ChecklistQuery, and every live query made by CreateQuery on
// localDBConnection (the event manager's posts among them), runs in one transaction of that
// connection, installed as its UpdateTransaction. Destroying the scope without Commit rolls the
// transaction back and drops the work queued with RunAfterCommit.
//
// When the connection's UpdateTransaction is already active, the scope joins it: Commit then
// leaves the transaction to its owner and only runs the queued work. Scopes do not nest
// otherwise. Per thread: the scope in progress is the calling thread's own (a thread_local, set
// and cleared by this object on the thread that runs the appointment's work), so the workers of
// the service cycle each have theirs; the object must end on the thread that made it.
class TAppointmentTransaction {
 public:
  // Starts the transaction on localDBConnection (connecting it first). Raises zel::Exception when
  // there is no connection or the transaction cannot be started.
  TAppointmentTransaction();
  ~TAppointmentTransaction();
  TAppointmentTransaction(const TAppointmentTransaction&) = delete;
  TAppointmentTransaction& operator=(const TAppointmentTransaction&) = delete;

  // Commits the transaction (raises the engine's failure, after which the destructor rolls back)
  // and then runs the queued work in order. A queued action that raises is logged at error level
  // and the next one still runs.
  void Commit();

 private:
  friend void RunAfterCommit(std::function<void()> Action);
  friend std::unique_ptr<zel::TZelQuery> ChecklistQuery(bool Live);

  std::unique_ptr<zel::TZel_Transaction> FOwn;  // null when an active transaction was joined
  zel::TZel_Transaction* FTransaction = nullptr;
  zel::TZel_Transaction* FPreviousUpdateTransaction = nullptr;
  bool FCommitted = false;
  std::vector<std::function<void()>> FAfterCommit;
};

// Runs `Action` after the commit of the current appointment transaction, or at once when there
// is none. Used for requests to outside services that must not go out for work that may still be
// rolled back.
void RunAfterCommit(std::function<void()> Action);

// CreateQuery(Live) on localDBConnection, placed in the current appointment transaction when
// there is one (read-only queries too, so that they see the transaction's own writes).
std::unique_ptr<zel::TZelQuery> ChecklistQuery(bool Live);
// An updatable ChecklistQuery opened on "SELECT * FROM " + Table + " WHERE " + EmptySelection (a
// condition no row meets), with a new row appended whose key column the database assigns.
std::unique_ptr<zel::TZelQuery> AppendChecklistRow(const std::string& Table,
                                                   const std::string& KeyColumn,
                                                   const std::string& EmptySelection);
// Runs one statement without a result on ChecklistQuery(true).
void ExecuteChecklistStatement(const std::string& Sql);

}  // namespace vx
