#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "msgservice/common/messaging_metrics.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

// The service's figures as Prometheus metrics: the program's IMessagingMetrics, kept in a
// prometheus-cpp registry that the metrics endpoint (metrics_endpoint.h) serves.
//
//   auto metrics = std::make_shared<TPrometheusMetrics>();
//   msgService.SetMetrics(metrics);                  // and ExchangerMessagingEngine(..., metrics)
//   TMetricsEndpoint endpoint(settings, metrics->Registry());
//
// Names follow Prometheus' conventions: prefix "vx_", the unit in the name, "_total" on counters.
// Labels take a closed set of words (kinds, outcomes, steps, pages) and the practice's VX_ID,
// never a value from a record. docs/operations.md ("Monitoring") lists every metric.
namespace vx {

class TPrometheusMetrics final : public IMessagingMetrics {
 public:
  // The registry with every family, vx_build_info set to the program's version, and the series
  // that exist from the start (ticks, each step's time and failures, the pool, kept acceptances)
  // at zero.
  TPrometheusMetrics();
  ~TPrometheusMetrics() override;
  TPrometheusMetrics(const TPrometheusMetrics&) = delete;
  TPrometheusMetrics& operator=(const TPrometheusMetrics&) = delete;

  // The registry to serve. Shared: it lives as long as its last holder.
  std::shared_ptr<prometheus::Registry> Registry() const { return FRegistry; }
  // The text exposition of the registry, as /metrics serves it.
  std::string Exposition() const;

  bool Enabled() const override { return true; }
  void TickEnded(double seconds) override;
  void StepEnded(TCycleStep step, double seconds, bool failed) override;
  void PracticeVisited(int32_t vxId, bool databaseReached) override;
  void PoolSessions(int64_t open, int64_t idle) override;
  void OrderPosted(int32_t vxId, TMessageKind kind, TOrderOutcome outcome) override;
  void ReportReceived(TMessageKind kind, TReportOutcome outcome) override;
  // A status other than "Confirmed", "Self-confirmed" and "Left message" counts as "other".
  void ConfirmationsWritten(const std::string& status, int64_t appointments) override;
  void CreditsRecorded(int64_t purchases) override;
  void QueueMeasured(int32_t vxId, TMessageKind kind, int64_t waiting,
                     double oldestAgeSeconds) override;
  void WebRequestEnded(TWebService service, const std::string& endpoint, double seconds,
                       bool answered) override;
  void KeptAcceptancesWaiting(int64_t count) override;
  void JournalPendingAcceptances(int64_t count) override;

 private:
  std::shared_ptr<prometheus::Registry> FRegistry;
  prometheus::Family<prometheus::Histogram>& FTickDuration;
  prometheus::Family<prometheus::Histogram>& FStepDuration;
  prometheus::Family<prometheus::Counter>& FStepFailures;
  prometheus::Family<prometheus::Counter>& FOrdersPosted;
  prometheus::Family<prometheus::Counter>& FOrdersAccepted;
  prometheus::Family<prometheus::Counter>& FOrdersRefused;
  prometheus::Family<prometheus::Counter>& FOrdersFailed;
  prometheus::Family<prometheus::Counter>& FDeliveryReports;
  prometheus::Family<prometheus::Counter>& FConfirmations;
  prometheus::Family<prometheus::Counter>& FCreditsRecorded;
  prometheus::Family<prometheus::Gauge>& FQueueMessages;
  prometheus::Family<prometheus::Gauge>& FQueueOldestAge;
  prometheus::Family<prometheus::Histogram>& FRequestDuration;
  prometheus::Family<prometheus::Counter>& FTransportFailures;
  prometheus::Family<prometheus::Counter>& FDatabaseFailures;
  prometheus::Family<prometheus::Counter>& FDatabaseReconnects;
  prometheus::Family<prometheus::Gauge>& FDatabaseUp;
  prometheus::Family<prometheus::Gauge>& FPoolSessionsOpen;
  prometheus::Family<prometheus::Gauge>& FPoolSessionsIdle;
  prometheus::Family<prometheus::Gauge>& FKeptAcceptances;
  prometheus::Family<prometheus::Gauge>& FJournalPending;
  prometheus::Family<prometheus::Gauge>& FBuildInfo;

  std::mutex FMutex;
  std::map<int32_t, bool> FReached;  // each visited practice's last visit; guarded by FMutex
};

}  // namespace vx
