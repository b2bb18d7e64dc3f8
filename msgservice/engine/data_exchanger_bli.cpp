#include "msgservice/engine/data_exchanger_bli.h"

#include <utility>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "zelkit/http/http_client.h"
#include "zelkit/service/service_timer.h"

namespace vx {

TDataExchangerBLI::TDataExchangerBLI()
    : TDataExchangerBLI(ConfiguredVendorTransportSettings(), zel::SystemClock()) {}

TDataExchangerBLI::TDataExchangerBLI(TVendorTransportSettings transport,
                                     std::shared_ptr<zel::IClock> clock)
    : FTransport(std::move(transport)),
      FMetrics(NullMessagingMetrics()),
      FClock(clock ? std::move(clock) : zel::SystemClock()),
      FHosts(FTransport.Hosts ? FTransport.Hosts
                              : std::make_shared<TVendorHosts>(
                                    std::chrono::seconds(FTransport.VendorRetrySeconds))),
      FKept(std::make_shared<TKeptAcceptances>()),
      FDeferred(std::make_shared<TDeferredRecords>()) {}

TDataExchangerBLI::~TDataExchangerBLI() = default;

void TDataExchangerBLI::SetStopRequested(std::function<bool()> stopRequested) {
  FStopRequested = std::move(stopRequested);
}

void TDataExchangerBLI::SetAcceptanceJournal(std::shared_ptr<TAcceptanceJournal> journal) {
  FJournal = std::move(journal);
}

void TDataExchangerBLI::SetRunMemory(std::shared_ptr<TKeptAcceptances> kept,
                                     std::shared_ptr<TDeferredRecords> deferred) {
  FKept = kept ? std::move(kept) : std::make_shared<TKeptAcceptances>();
  FDeferred = deferred ? std::move(deferred) : std::make_shared<TDeferredRecords>();
}

void TDataExchangerBLI::SetMetrics(std::shared_ptr<IMessagingMetrics> metrics, int32_t vxId) {
  FMetrics = metrics ? std::move(metrics) : NullMessagingMetrics();
  FVxId = vxId;
}

}  // namespace vx
