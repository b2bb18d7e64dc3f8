#include "zelkit/data/driver/firebird_transaction.h"

#include <cstdint>
#include <vector>

namespace zel::driver::firebird {
namespace {

constexpr int kLockTimeoutSeconds = 50;

// `wait`: lock conflicts wait up to kLockTimeoutSeconds; else they fail at once (NO WAIT).
std::vector<unsigned char> BuildTpb(Isolation isolation, bool readOnly, bool wait) {
  std::vector<unsigned char> tpb{isc_tpb_version3};
  tpb.push_back(readOnly ? isc_tpb_read : isc_tpb_write);
  if (isolation == Isolation::ReadCommitted) {
    tpb.push_back(isc_tpb_read_committed);
    tpb.push_back(isc_tpb_rec_version);
  } else {
    tpb.push_back(isc_tpb_concurrency);
  }
  if (!wait) {
    tpb.push_back(isc_tpb_nowait);
    return tpb;
  }
  tpb.push_back(isc_tpb_wait);
  tpb.push_back(isc_tpb_lock_timeout);
  tpb.push_back(4);
  const uint32_t t = kLockTimeoutSeconds;
  for (int i = 0; i < 4; ++i) tpb.push_back(static_cast<unsigned char>((t >> (8 * i)) & 0xff));
  return tpb;
}

}  // namespace

fb::ITransaction* StartNative(FbSession& s, Isolation isolation, bool readOnly, bool wait) {
  s.RequireOpen();
  const auto tpb = BuildTpb(isolation, readOnly, wait);
  Status st;
  fb::ITransaction* tra =
      s.att->startTransaction(&st, static_cast<unsigned>(tpb.size()), tpb.data());
  st.Check();
  return tra;
}

void FbTransaction::End(bool commit) {
  if (tra_ == nullptr) return;
  Status st;
  Watched(*session_, [&] {
    if (commit) {
      tra_->commit(&st);
    } else {
      tra_->rollback(&st);
    }
  });
  // commit() and rollback() release the interface when they succeed.
  if (st.Failed()) tra_->release();
  tra_ = nullptr;
}

void FbTransaction::Finish(bool commit) {
  if (tra_ == nullptr) Fail("The transaction is not active");
  if (!session_->Open() || session_->lost) {
    tra_->release();
    tra_ = nullptr;
    session_->RequireOpen();
  }
  Status st;
  if (commit) {
    tra_->commit(&st);
  } else {
    tra_->rollback(&st);
  }
  if (st.Failed()) {
    // A failed commit leaves the transaction open (it may be rolled back), unless the
    // connection is gone, in which case nothing can be done with it any more.
    try {
      st.Raise();
    } catch (const DriverError& e) {
      if (e.IsConnectionLost() || !commit) {
        tra_->release();
        tra_ = nullptr;
      }
      throw;
    }
  }
  tra_ = nullptr;  // released by the successful commit/rollback
}

}  // namespace zel::driver::firebird
