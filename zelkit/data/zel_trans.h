#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "zelkit/core/date_time.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_shared.h"

namespace zel {

class TZel_Connection;

// Lock-wait settings carried by a transaction. Nothing acts on them; they are kept and copied
// whole, the two unnamed fields included.
struct TTimeoutProps {
  uint16_t AllowCheckOAT = 120;
  uint16_t Attempt = 1200;
  int32_t AttemptMaxRows = 5000;
  uint16_t AttemptTicks = 150;
  uint16_t AttemptRetry = 5;
  uint16_t Reserved1 = 900;
  uint16_t PromptUserDuration = 15;
  uint16_t PromptUserRetry = 60;
  uint16_t Reserved2 = 0;

  friend bool operator==(const TTimeoutProps&, const TTimeoutProps&) = default;
};

// The platform's isolation levels a TIsolation maps to.
enum class TPlatformIsolation { ReadCommitted, RepeatableRead, Snapshot };

// A database transaction with the property names the rest of the system uses. It runs on the
// session of its IB_Connection. Destroying an active transaction commits it when AutoCommit is
// set (the default close action), else rolls it back. Not thread-safe.
class TZel_Transaction {
 public:
  // `ownerName`, when not empty, is logged at trace level.
  explicit TZel_Transaction(const std::string& ownerName = {});
  virtual ~TZel_Transaction();
  TZel_Transaction(const TZel_Transaction&) = delete;
  TZel_Transaction& operator=(const TZel_Transaction&) = delete;

  // Re-applies connection, isolation and close action from the stored properties.
  virtual void Loaded();

  // Writing true makes commit the default close action.
  bool AutoCommit() const { return autoCommit_; }
  void SetAutoCommit(bool value);
  bool CommitOnClose() const { return commitOnClose_; }
  // When set, it becomes the default connection.
  TZel_Connection* IB_Connection() const { return ibConnection_; }
  void SetIB_Connection(TZel_Connection* value);
  // The connection the transaction starts on. The connection ends the transaction with its
  // close action when it disconnects, and forgets it when destroyed (either may go first).
  TZel_Connection* DefaultConnection() const { return defaultConnection_; }
  void SetDefaultConnection(TZel_Connection* value);
  // tiConcurrency: repeatable read; tiCommitted: read committed; tiConsistency: snapshot.
  TIsolation Isolation() const { return isolation_; }
  void SetIsolation(TIsolation value);
  TPlatformIsolation IsolationLevel() const { return isolationLevel_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  const TTimeoutProps& TimeoutProps() const { return timeoutProps_; }
  TTimeoutProps& TimeoutProps() { return timeoutProps_; }
  void SetTimeoutProps(const TTimeoutProps& value) { timeoutProps_ = value; }

  // Starts the transaction on the default connection's session. Never raises: a failure (no
  // connection, the engine refused) leaves the transaction inactive and LastStarted unchanged.
  virtual void StartTransaction();
  // What kept the last StartTransaction from starting (its exception, a driver::DriverError when
  // the engine refused), so that a caller that must give up can pass on its kind; null after a
  // start that succeeded and before any.
  const std::exception_ptr& StartFailure() const { return startFailure_; }
  // Raise driver::DriverError (through OnError) or zel::Exception when not active.
  void Commit();
  void Rollback();

  // Called with the database error (driver::DriverError) of a Commit or Rollback. The handler
  // leaves `Fail` true to let the error reach the caller unchanged, or clears it to suppress the
  // error: the operation then ends with a silent EAbort carrying the error's message. Without a
  // handler errors pass unchanged.
  std::function<void(TZel_Transaction& Sender, const driver::DriverError& E, bool& Fail)> OnError;
  bool Active() const;
  // Time since the last successful start while active (a day count), else 0.
  TDateTime TimeActive() const;
  // The engine transaction while active, else nullptr.
  driver::ITransaction* DriverTransaction() const { return Active() ? tx_.get() : nullptr; }

 private:
  friend class TZel_Connection;
  void ApplySettings();
  void EndWith(bool commit);
  // Called by the default connection before it gives its session back: ends an active
  // transaction with the close action; never raises.
  void CloseOnDisconnect();
  // Called by a connection being destroyed: drops every pointer to it.
  void ConnectionGone(TZel_Connection* connection);

  bool autoCommit_ = false;
  bool commitOnClose_ = false;
  TZel_Connection* ibConnection_ = nullptr;
  TZel_Connection* defaultConnection_ = nullptr;
  TIsolation isolation_ = TIsolation::tiConcurrency;
  TPlatformIsolation isolationLevel_ = TPlatformIsolation::RepeatableRead;
  bool readOnly_ = false;
  TTimeoutProps timeoutProps_;
  TDateTime lastStarted_;
  std::exception_ptr startFailure_;
  std::unique_ptr<driver::ITransaction> tx_;
};

}  // namespace zel
