#pragma once

#include <memory>
#include <optional>

#include "msgservice/common/messaging_metrics.h"
#include "msgservice/cycle/messaging_engine.h"

// The messaging engine the service program runs: the cycle's seam (IMessagingEngine,
// IClientExchanger) served by TDataExchangerBLI.
namespace vx {

// One TDataExchangerBLI per client, made with the transport settings of the site configuration that
// the engine read at the start (ServiceStarting; on first use when it was not started) and
// the host's clock, and told when the service is stopping (its queue runs end after the record in
// hand; an order post in flight is finished and recorded). `defaultTimeoutMs`, when given,
// replaces the transport's default time-out of the vendor and portal requests (tests and demos
// that must see a time-out without waiting minutes); FTP_APP may still lengthen it. The
// exchangers report to `metrics` (null: NullMessagingMetrics()), each counted for the practice
// CreateExchanger names; after each dispatch they also report the practice's queues
// (MeasureQueues) and the kept acceptances, when `metrics` keeps figures. At the start the engine
// loads the journal of acceptances of the service's state folder (kAcceptanceJournalFile); each
// exchanger journals the orders the vendor accepts and, at each practice's visit and before its
// dispatch, writes what the journal holds for the practice's database into its records.
std::unique_ptr<IMessagingEngine> ExchangerMessagingEngine(
    std::optional<long> defaultTimeoutMs = std::nullopt,
    std::shared_ptr<IMessagingMetrics> metrics = nullptr);

}  // namespace vx
