#include "zelkit/data/driver/firebird_session.h"

#include "zelkit/data/driver/firebird_transaction.h"

namespace zel::driver::firebird {

void FbSession::EndReads() {
  if (reads == nullptr) return;
  fb::ITransaction* tra = std::exchange(reads, nullptr);
  Status st;
  Watched(*this, [&] { tra->commit(&st); });
  if (st.Failed()) tra->release();
}

void FbSession::Close() {
  if (att == nullptr) return;
  // From here on the watchdog aborts the attachment only inside a call: it goes away below.
  if (watch) watch->MarkClosing();
  EndReads();
  // Copy: ending a transaction does not unregister it, but be safe against changes.
  for (FbTransaction* t : std::set<FbTransaction*>(active)) t->End(false);
  Status st;
  Watched(*this, [&] { att->detach(&st); });
  // detach() releases the interface on success; a failed one (connection lost) does not.
  if (st.Failed()) att->release();
  att = nullptr;
}

fb::ITransaction* FbSession::Reads() {
  if (reads == nullptr) reads = StartNative(*this, Isolation::ReadCommitted, true, true);
  return reads;
}

}  // namespace zel::driver::firebird
