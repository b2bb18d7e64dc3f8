/*
 * Implements the transaction wrapper by mapping its properties onto a platform isolation level and
 * a close action, and by beginning an engine transaction on its default connection's session. The
 * transaction keeps itself in that connection's set of transactions, moving between sets when the
 * connection changes. The connection calls CloseOnDisconnect and ConnectionGone. Destruction
 * closes the transaction and then clears any of the connection's pointers to it. Start failures
 * are stored, not raised; Commit and Rollback errors go through OnError.
 */
#include "zelkit/data/zel_trans.h"

#include "zelkit/core/exception.h"
#include "zelkit/data/error_handler.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

TZel_Transaction::TZel_Transaction(const std::string& ownerName) {
  if (!ownerName.empty()) {
    ZelLogFile().WriteTrace("TZel_Transaction.Create: AOwner: " + ownerName);
  }
  lastStarted_ = TDateTime::Now();
  ApplySettings();
}

TZel_Transaction::~TZel_Transaction() {
  // Closing comes before unlinking, so the close still runs while the default connection is known.
  CloseOnDisconnect();
  if (defaultConnection_ != nullptr) {
    defaultConnection_->transactions_.erase(this);
    // The connection may have this as its update or default transaction; clearing those keeps it
    // from pointing at a destroyed object.
    if (defaultConnection_->updateTransaction_ == this)
      defaultConnection_->updateTransaction_ = nullptr;
    if (defaultConnection_->defaultTransaction_ == this)
      defaultConnection_->defaultTransaction_ = nullptr;
  }
}

void TZel_Transaction::CloseOnDisconnect() {
  if (!Active()) {
    // An engine transaction that is no longer active is still released here.
    tx_.reset();
    return;
  }
  try {
    if (commitOnClose_) {
      tx_->Commit();
    } else {
      tx_->Rollback();
    }
  } catch (const std::exception& e) {
    // Called from destructors and Disconnect, which cannot raise; the driver rolls back what
    // could not be committed when the engine transaction is released below.
    ZelLogFile().WriteError(std::string("TZel_Transaction.Close: ") + e.what());
  }
  tx_.reset();
}

void TZel_Transaction::ConnectionGone(TZel_Connection* connection) {
  if (defaultConnection_ == connection) {
    defaultConnection_->transactions_.erase(this);
    defaultConnection_ = nullptr;
  }
  if (ibConnection_ == connection) ibConnection_ = nullptr;
}

void TZel_Transaction::SetDefaultConnection(TZel_Connection* value) {
  // Returning on the same value avoids erasing and re-inserting into the connection's set.
  if (value == defaultConnection_) return;
  if (defaultConnection_ != nullptr) defaultConnection_->transactions_.erase(this);
  defaultConnection_ = value;
  if (value != nullptr) value->transactions_.insert(this);
}

void TZel_Transaction::Loaded() { ApplySettings(); }

void TZel_Transaction::ApplySettings() {
  if (ibConnection_ != nullptr) SetDefaultConnection(ibConnection_);
  SetIsolation(isolation_);
  // AutoCommit only ever turns commit on; clearing AutoCommit later leaves commit as the close
  // action.
  if (autoCommit_) commitOnClose_ = true;
}

void TZel_Transaction::SetAutoCommit(bool value) {
  autoCommit_ = value;
  if (value) commitOnClose_ = true;
}

void TZel_Transaction::SetIB_Connection(TZel_Connection* value) {
  // A null value clears only ibConnection_; the default connection stays.
  ibConnection_ = value;
  if (value != nullptr) SetDefaultConnection(value);
}

void TZel_Transaction::SetIsolation(TIsolation value) {
  isolation_ = value;
  switch (value) {
    case TIsolation::tiConcurrency:
      isolationLevel_ = TPlatformIsolation::RepeatableRead;
      break;
    case TIsolation::tiCommitted:
      isolationLevel_ = TPlatformIsolation::ReadCommitted;
      break;
    case TIsolation::tiConsistency:
      isolationLevel_ = TPlatformIsolation::Snapshot;
      break;
  }
}

void TZel_Transaction::StartTransaction() {
  // Cleared first, so a successful start leaves no earlier failure behind.
  startFailure_ = nullptr;
  try {
    if (Active()) throw Exception("Transaction is already active");
    if (defaultConnection_ == nullptr) throw Exception("Transaction has no connection");
    // RepeatableRead is the fallback; for example tiCommitted maps to ReadCommitted above and to
    // driver::Isolation::ReadCommitted here.
    driver::Isolation level = driver::Isolation::RepeatableRead;
    if (isolationLevel_ == TPlatformIsolation::ReadCommitted) {
      level = driver::Isolation::ReadCommitted;
    } else if (isolationLevel_ == TPlatformIsolation::Snapshot) {
      level = driver::Isolation::Snapshot;
    }
    tx_ = defaultConnection_->Session().Begin(level, readOnly_);
    // Begin may return a transaction that is not active; then lastStarted_ keeps its earlier
    // value.
    if (Active()) lastStarted_ = TDateTime::Now();
  } catch (const std::exception& e) {
    // Starting never raises; callers that must know check Active().
    startFailure_ = std::current_exception();
    ZelLogFile().WriteTrace(std::string("TZel_Transaction.StartTransaction: ") + e.what());
  }
}

void TZel_Transaction::Commit() { EndWith(true); }

void TZel_Transaction::Rollback() { EndWith(false); }

void TZel_Transaction::EndWith(bool commit) {
  // This check sits outside the try, so it raises directly and never reaches OnError.
  if (!Active()) throw Exception("Transaction is not active");
  try {
    if (commit) {
      tx_->Commit();
    } else {
      tx_->Rollback();
    }
  } catch (const driver::DriverError& e) {
    PassToErrorHandler(OnError, *this, e);
  }
  tx_.reset();
}

bool TZel_Transaction::Active() const { return tx_ && tx_->IsActive(); }

TDateTime TZel_Transaction::TimeActive() const {
  // A TDateTime difference, so thirty seconds reads as about 0.000347 days.
  return Active() ? TDateTime::Now() - lastStarted_ : TDateTime();
}

}  // namespace zel
