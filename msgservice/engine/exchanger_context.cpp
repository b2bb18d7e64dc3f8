/*
 * Builds the exchanger's shared context and lets it be reconfigured between operations. The
 * constructor and the setters put a default behind each shared pointer that an accessor
 * dereferences. The journal alone may stay null.
 */
#include "msgservice/engine/exchanger_context.h"

#include <utility>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"

namespace vx {

TExchangerContext::TExchangerContext(std::shared_ptr<zel::IClock> clock)
    : FClock(clock ? std::move(clock) : zel::SystemClock()),
      FMetrics(NullMessagingMetrics()),
      FKept(std::make_shared<TKeptAcceptances>()),
      FDeferred(std::make_shared<TDeferredRecords>()) {}

TExchangerContext::~TExchangerContext() = default;

zel::TDateTime TExchangerContext::ClientNow() const {
  const zel::TZel_Connection* connection = zel::localDBConnection();
  // Tag is an offset in minutes: a Tag of 60 puts the client one hour after the clock.
  return zel::AddMinutes(connection != nullptr ? connection->Tag() : 0, FClock->Now());
}

void TExchangerContext::SetStopRequested(std::function<bool()> stopRequested) {
  FStopRequested = std::move(stopRequested);
}

void TExchangerContext::SetMetrics(std::shared_ptr<IMessagingMetrics> metrics, int32_t vxId) {
  // Falling back to the null metrics keeps Metrics() from dereferencing null.
  FMetrics = metrics ? std::move(metrics) : NullMessagingMetrics();
  FVxId = vxId;
}

void TExchangerContext::SetJournal(std::shared_ptr<TAcceptanceJournal> journal) {
  FJournal = std::move(journal);
}

void TExchangerContext::SetRunMemory(std::shared_ptr<TKeptAcceptances> kept,
                                     std::shared_ptr<TDeferredRecords> deferred) {
  // A null argument gives a fresh store, which drops what earlier runs remembered.
  FKept = kept ? std::move(kept) : std::make_shared<TKeptAcceptances>();
  FDeferred = deferred ? std::move(deferred) : std::make_shared<TDeferredRecords>();
}

}  // namespace vx
