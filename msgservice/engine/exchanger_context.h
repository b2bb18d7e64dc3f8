#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "msgservice/common/messaging_metrics.h"
#include "zelkit/core/clock.h"
#include "zelkit/core/date_time.h"

// What the units of one exchanger (TDataExchangerBLI) share: the clock, the stop request, where
// the figures go, and what the queue and report runs remember from one run to the next.
namespace vx {

class TAcceptanceJournal;
class TDeferredRecords;
class TKeptAcceptances;

// Owned by the exchanger, which outlives its units; the units hold a reference and read it on the
// thread that runs the exchanger. The exchanger's setters change it between operations, never
// during one.
class TExchangerContext {
 public:
  // `clock` null: the host's clock. The run memory starts as a store of this context's own.
  explicit TExchangerContext(std::shared_ptr<zel::IClock> clock);
  ~TExchangerContext();
  TExchangerContext(const TExchangerContext&) = delete;
  TExchangerContext& operator=(const TExchangerContext&) = delete;

  const zel::IClock& Clock() const { return *FClock; }
  // The client's current date-time: the clock's local time plus the Tag (minutes) of
  // localDBConnection (0 without a connection).
  zel::TDateTime ClientNow() const;

  // True once the service is stopping (never without a stop request).
  bool StopRequested() const { return FStopRequested && FStopRequested(); }
  void SetStopRequested(std::function<bool()> stopRequested);

  IMessagingMetrics& Metrics() const { return *FMetrics; }
  // The practice the figures are counted for (its VX_ID; 0 when the practice does not matter).
  int32_t VxId() const { return FVxId; }
  // Null metrics: NullMessagingMetrics().
  void SetMetrics(std::shared_ptr<IMessagingMetrics> metrics, int32_t vxId);

  // Null: acceptances are only kept in memory when their record cannot be written.
  TAcceptanceJournal* Journal() const { return FJournal.get(); }
  void SetJournal(std::shared_ptr<TAcceptanceJournal> journal);
  TKeptAcceptances& Kept() const { return *FKept; }
  TDeferredRecords& Deferred() const { return *FDeferred; }
  // Null: a store of this context's own.
  void SetRunMemory(std::shared_ptr<TKeptAcceptances> kept,
                    std::shared_ptr<TDeferredRecords> deferred);

 private:
  std::shared_ptr<zel::IClock> FClock;
  std::function<bool()> FStopRequested;
  std::shared_ptr<IMessagingMetrics> FMetrics;
  int32_t FVxId = 0;
  std::shared_ptr<TAcceptanceJournal> FJournal;
  std::shared_ptr<TKeptAcceptances> FKept;
  std::shared_ptr<TDeferredRecords> FDeferred;
};

}  // namespace vx
