#pragma once

// A Firebird transaction of a session: the driver's ITransaction, and the native transactions
// the driver starts for itself. Internal to zelkit/data/driver.

#include <memory>

#include "zelkit/data/driver/firebird_api.h"
#include "zelkit/data/driver/firebird_session.h"

namespace zel::driver::firebird {

// Starts a native transaction on the open session `s`; `wait`: lock conflicts wait up to 50
// seconds, else they fail at once (NO WAIT). Raises DriverError.
fb::ITransaction* StartNative(FbSession& s, Isolation isolation, bool readOnly, bool wait);

// A transaction handed out by the connection (Begin, BeginNoWait). It registers with its session,
// whose Close rolls back the transactions still active; a lost session releases it unended.
class FbTransaction final : public ITransaction {
 public:
  FbTransaction(std::shared_ptr<FbSession> session, fb::ITransaction* tra, bool readOnly)
      : session_(std::move(session)), tra_(tra), readOnly_(readOnly) {
    session_->active.insert(this);
  }
  ~FbTransaction() override {
    End(false);
    session_->active.erase(this);
  }

  void Commit() override {
    Guarded(*session_, [&] { Finish(true); });
  }
  void Rollback() override {
    Guarded(*session_, [&] { Finish(false); });
  }
  bool IsActive() const override { return tra_ != nullptr; }
  bool IsReadOnly() const override { return readOnly_; }

  fb::ITransaction* Handle() const {
    if (tra_ == nullptr) Fail("The transaction is not active");
    session_->RequireOpen();
    return tra_;
  }
  const FbSession* Session() const { return session_.get(); }

  // Ends the transaction without raising (rollback, or commit when asked).
  void End(bool commit);

 private:
  void Finish(bool commit);

  std::shared_ptr<FbSession> session_;
  fb::ITransaction* tra_;
  bool readOnly_;
};

}  // namespace zel::driver::firebird
