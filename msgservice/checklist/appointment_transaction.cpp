/*
 * Gives the checklist one database transaction per appointment on the calling thread. The
 * constructor joins the connection's UpdateTransaction when it is already active; otherwise it
 * starts its own read-committed transaction and installs it as that UpdateTransaction. The
 * thread_local gCurrent points at the live scope, so ChecklistQuery and RunAfterCommit find it
 * without being passed it. Commit commits only an owned transaction and then runs the queued
 * actions. The destructor rolls back an owned transaction that is still active and puts back the
 * previous UpdateTransaction; a joined transaction is never committed or rolled back here.
 */
#include "msgservice/checklist/appointment_transaction.h"

#include <exception>
#include <string>

#include "zelkit/core/exception.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_trans.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

// The scope in progress on this thread (see the header).
thread_local TAppointmentTransaction* gCurrent = nullptr;

}  // namespace

TAppointmentTransaction::TAppointmentTransaction() {
  // Checked before the connection is touched, so a second scope on the same thread raises and
  // leaves the first one undisturbed.
  if (gCurrent != nullptr) throw zel::Exception("An appointment transaction is already active");
  zel::TZel_Connection* connection = zel::localDBConnection();
  if (connection == nullptr) throw zel::Exception("localDBConnection is not defined");
  if (!connection->Connected()) connection->Connect();
  // Kept so the destructor can reinstall it once the owned transaction is finished.
  FPreviousUpdateTransaction = connection->UpdateTransaction();
  if (FPreviousUpdateTransaction != nullptr && FPreviousUpdateTransaction->Active()) {
    FTransaction = FPreviousUpdateTransaction;
  } else {
    FOwn = std::make_unique<zel::TZel_Transaction>();
    FOwn->SetDefaultConnection(connection);
    FOwn->SetIsolation(zel::TIsolation::tiCommitted);
    FOwn->StartTransaction();
    // Starting may fail without raising, so Active is checked, and the engine's StartFailure is
    // attached as the cause.
    if (!FOwn->Active()) {
      zel::RaiseCausedBy("Could not start a transaction on " + connection->Database(),
                         FOwn->StartFailure());
    }
    FTransaction = FOwn.get();
    // Installing it as the UpdateTransaction is what places live CreateQuery queries on this
    // connection into the scope as well, not only ChecklistQuery.
    connection->SetUpdateTransaction(FTransaction);
  }
  // Set last: if anything above raises, the destructor does not run, and gCurrent must still be
  // null.
  gCurrent = this;
}

TAppointmentTransaction::~TAppointmentTransaction() {
  // Cleared first; the queued FAfterCommit actions are destroyed unrun along with the object.
  gCurrent = nullptr;
  if (!FOwn) return;
  if (FOwn->Active()) {
    try {
      FOwn->Rollback();
    } catch (const std::exception& e) {
      // A lost connection already ended the transaction on the server; nothing is left to undo.
      zel::ZelLogFile().WriteError(std::string("Rollback of the standing orders failed: ") +
                                   e.what());
    }
  }
  // Restored only when the connection still holds this scope's transaction, so an
  // UpdateTransaction installed by someone else meanwhile is left alone.
  if (zel::TZel_Connection* connection = zel::localDBConnection();
      connection != nullptr && connection->UpdateTransaction() == FOwn.get()) {
    connection->SetUpdateTransaction(FPreviousUpdateTransaction);
  }
}

void TAppointmentTransaction::Commit() {
  // If this raises, FCommitted and gCurrent stay unchanged and no queued action runs; the
  // destructor then rolls back and drops them.
  if (FOwn) FOwn->Commit();
  FCommitted = true;
  // Cleared before the actions run, so an action that calls RunAfterCommit runs its work at once
  // instead of growing the vector being iterated.
  gCurrent = nullptr;
  for (auto& action : FAfterCommit) {
    try {
      action();
    } catch (const std::exception& e) {
      zel::ZelLogFile().WriteError(std::string("After the standing orders were stored: ") +
                                   e.what());
    }
  }
  FAfterCommit.clear();
}

void RunAfterCommit(std::function<void()> Action) {
  if (gCurrent != nullptr) {
    gCurrent->FAfterCommit.push_back(std::move(Action));
  } else {
    Action();
  }
}

std::unique_ptr<zel::TZelQuery> ChecklistQuery(bool Live) {
  auto query = zel::CreateQuery(Live);
  // Both owned and joined scopes hand out FTransaction, so reads see the transaction's uncommitted
  // writes.
  if (gCurrent != nullptr) query->SetTransaction(gCurrent->FTransaction);
  return query;
}

std::unique_ptr<zel::TZelQuery> AppendChecklistRow(const std::string& Table,
                                                   const std::string& KeyColumn,
                                                   const std::string& EmptySelection) {
  auto query = ChecklistQuery(true);
  // EmptySelection matches no row, so the opened set is empty and the appended row is the only
  // one.
  query->SetSQL("SELECT * FROM " + Table + " WHERE " + EmptySelection);
  query->Open();
  query->Append();
  // Lets Post go through without a key value, leaving the database to assign it.
  query->FieldByName(KeyColumn).SetRequired(false);
  return query;
}

void ExecuteChecklistStatement(const std::string& Sql) {
  auto query = ChecklistQuery(true);
  query->SetSQL(Sql);
  query->ExecSQL();
}

}  // namespace vx
