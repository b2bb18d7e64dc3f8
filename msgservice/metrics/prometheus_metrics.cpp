/*
 * Keeps the service's figures in a prometheus-cpp registry. The constructor registers each family
 * once and keeps a reference to it, and each recording call then fetches its series with
 * Family::Add and observes, increments or sets it. Add returns the existing series when the labels
 * match, so no series pointers are kept. Label values come from the word functions below, the
 * practice's VX_ID and the caller's endpoint text. Only PracticeVisited keeps state of its own,
 * the last database result per practice, guarded by FMutex. Exposition serializes whatever the
 * registry holds when it is called.
 */
#include "msgservice/metrics/prometheus_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "zelkit/core/version.h"

namespace vx {

namespace {

using prometheus::Histogram;

// Seconds: a tick over a few practices takes milliseconds, one over a thousand seconds.
const Histogram::BucketBoundaries kTickBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                  5,    10,   30,  60,   120, 300};
// Seconds of one step of a practice's visit, from a millisecond to a minute; finer at the low end
// than the tick buckets.
const Histogram::BucketBoundaries kStepBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,     2.5,  5,     10,   30,  60};
// Up to the longest wait of a vendor post (300 s).
const Histogram::BucketBoundaries kRequestBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5, 5,
                                                     10,   30,  60,   120, 180, 300};

// Maps each outcome to its label word; the trailing return covers a value outside the enumerators,
// such as a cast integer, so the label is still a fixed word.
const char* ReportWord(TReportOutcome outcome) {
  switch (outcome) {
    case TReportOutcome::kSent:
      return "sent";
    case TReportOutcome::kLeftMessage:
      return "left_message";
    case TReportOutcome::kSelfConfirmed:
      return "self_confirmed";
    case TReportOutcome::kFailed:
      return "failed";
    case TReportOutcome::kNoReport:
      return "no_report";
  }
  return "unknown";
}

const char* StepWord(TCycleStep step) {
  switch (step) {
    case TCycleStep::kPendingEvents:
      return "pending_events";
    case TCycleStep::kStatusReports:
      return "status_reports";
    case TCycleStep::kDispatch:
      return "dispatch";
    case TCycleStep::kMessageCredits:
      return "message_credits";
    case TCycleStep::kStandingOrders:
      return "standing_orders";
  }
  return "unknown";
}

const char* ServiceWord(TWebService service) {
  return service == TWebService::kVendor ? "vendor" : "portal";
}

// The label word of a confirmation status: a closed set, whatever text a caller passes.
const char* ConfirmationWord(const std::string& status) {
  // Compared exactly, letter case included, so "confirmed" or "CONFIRMED" count as "other"; the
  // status label never takes more than these four values.
  if (status == "Confirmed") return "confirmed";
  if (status == "Self-confirmed") return "self_confirmed";
  if (status == "Left message") return "left_message";
  return "other";
}

// The steps whose series the constructor creates at zero; a step missing here gets its series only
// at its first StepEnded.
constexpr TCycleStep kSteps[] = {TCycleStep::kPendingEvents, TCycleStep::kStatusReports,
                                 TCycleStep::kDispatch, TCycleStep::kMessageCredits,
                                 TCycleStep::kStandingOrders};

// The reference returned points into the registry, which owns the family, so the members bound to
// it stay valid as long as FRegistry lives.
template <typename Builder>
auto& Register(Builder builder, prometheus::Registry& registry, const char* name,
               const char* help) {
  return builder.Name(name).Help(help).Register(registry);
}

}  // namespace

// FRegistry is declared before every family reference, so it is made first and each initializer
// below can register into it; reordering the members would dereference an empty pointer.
TPrometheusMetrics::TPrometheusMetrics()
    : FRegistry(std::make_shared<prometheus::Registry>()),
      FTickDuration(Register(prometheus::BuildHistogram(), *FRegistry, "vx_tick_duration_seconds",
                             "Time of each tick over the practices; _count is the ticks run.")),
      FStepDuration(Register(prometheus::BuildHistogram(), *FRegistry, "vx_step_duration_seconds",
                             "Time of each step of a practice's visit; _count is the runs.")),
      FStepFailures(Register(prometheus::BuildCounter(), *FRegistry, "vx_step_failures_total",
                             "Steps of a practice's visit that failed.")),
      FOrdersPosted(Register(prometheus::BuildCounter(), *FRegistry, "vx_orders_posted_total",
                             "Orders posted to the messaging vendor.")),
      FOrdersAccepted(Register(prometheus::BuildCounter(), *FRegistry, "vx_orders_accepted_total",
                               "Orders the vendor accepted with an identifier.")),
      FOrdersRefused(Register(prometheus::BuildCounter(), *FRegistry, "vx_orders_refused_total",
                              "Orders the vendor answered without an identifier.")),
      FOrdersFailed(Register(prometheus::BuildCounter(), *FRegistry, "vx_orders_failed_total",
                             "Order posts without a usable answer (no connection, time-out, "
                             "HTTP error status).")),
      FDeliveryReports(Register(prometheus::BuildCounter(), *FRegistry, "vx_delivery_reports_total",
                                "Records moved to their final stage by a delivery report.")),
      FConfirmations(Register(prometheus::BuildCounter(), *FRegistry,
                              "vx_confirmations_written_total",
                              "Appointments whose confirmation status was written.")),
      FCreditsRecorded(Register(prometheus::BuildCounter(), *FRegistry,
                                "vx_message_credits_recorded_total",
                                "Purchases of message credits recorded for the first time.")),
      FQueueMessages(Register(prometheus::BuildGauge(), *FRegistry, "vx_queue_messages",
                              "Messages due and not sent yet, when the practice was last "
                              "dispatched.")),
      FQueueOldestAge(Register(prometheus::BuildGauge(), *FRegistry, "vx_queue_oldest_age_seconds",
                               "How long the message waiting longest has been due (expiry at "
                               "48 hours).")),
      FRequestDuration(Register(prometheus::BuildHistogram(), *FRegistry,
                                "vx_http_request_duration_seconds",
                                "Time of the answered requests to the vendor and the portal.")),
      FTransportFailures(Register(prometheus::BuildCounter(), *FRegistry,
                                  "vx_http_transport_failures_total",
                                  "Requests to the vendor and the portal that got no answer.")),
      FDatabaseFailures(Register(prometheus::BuildCounter(), *FRegistry,
                                 "vx_database_failures_total",
                                 "Visits of a practice whose medical database did not answer.")),
      FDatabaseReconnects(Register(prometheus::BuildCounter(), *FRegistry,
                                   "vx_database_reconnects_total",
                                   "Visits that reached a practice's database again after a "
                                   "failure.")),
      FDatabaseUp(Register(prometheus::BuildGauge(), *FRegistry, "vx_practice_database_up",
                           "1 when the practice's medical database answered at its last visit, "
                           "else 0.")),
      FPoolSessionsOpen(Register(prometheus::BuildGauge(), *FRegistry, "vx_pool_sessions_open",
                                 "Database sessions of the pool, lent or idle, after the last "
                                 "tick.")),
      FPoolSessionsIdle(Register(prometheus::BuildGauge(), *FRegistry, "vx_pool_sessions_idle",
                                 "Idle database sessions of the pool after the last tick.")),
      FKeptAcceptances(Register(prometheus::BuildGauge(), *FRegistry, "vx_kept_acceptances",
                                "Accepted orders whose record could not be written yet.")),
      FJournalPending(Register(prometheus::BuildGauge(), *FRegistry,
                               "vx_journal_pending_acceptances",
                               "Acceptances in the journal whose records do not hold them yet.")),
      FBuildInfo(Register(prometheus::BuildGauge(), *FRegistry, "vx_build_info",
                          "The program's version, as a label; always 1.")) {
  // Creating these series now makes them appear, at zero, in the first exposition before any tick
  // or step; series keyed by practice, kind or endpoint appear only when first reported.
  FBuildInfo.Add({{"version", zel::kProductVersion}}).Set(1);
  // The buckets given at creation fix the series' boundaries; later Add calls pass the same list,
  // which is not used for an existing series.
  FTickDuration.Add({}, kTickBuckets);
  for (const TCycleStep step : kSteps) {
    FStepDuration.Add({{"step", StepWord(step)}}, kStepBuckets);
    FStepFailures.Add({{"step", StepWord(step)}});
  }
  FPoolSessionsOpen.Add({});
  FPoolSessionsIdle.Add({});
  FKeptAcceptances.Add({});
  FJournalPending.Add({});
}

TPrometheusMetrics::~TPrometheusMetrics() = default;

// Collect snapshots every family, and the serializer writes the Prometheus text format.
std::string TPrometheusMetrics::Exposition() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, FRegistry->Collect());
  return out.str();
}

void TPrometheusMetrics::TickEnded(double seconds) {
  FTickDuration.Add({}, kTickBuckets).Observe(seconds);
}

// Every run is timed, failed or not. Example: a failed dispatch of 0.3 s counts under le="0.5" and
// every larger bucket of step="dispatch" and adds one to its failures.
void TPrometheusMetrics::StepEnded(TCycleStep step, double seconds, bool failed) {
  FStepDuration.Add({{"step", StepWord(step)}}, kStepBuckets).Observe(seconds);
  if (failed) FStepFailures.Add({{"step", StepWord(step)}}).Increment();
}

// FReached holds each practice's previous result, so a reconnect counts only for a change from
// false to true, never on a first visit. Example: visits false, false, true give two failures,
// database_up 0, 0, 1 and one reconnect.
void TPrometheusMetrics::PracticeVisited(int32_t vxId, bool databaseReached) {
  const prometheus::Labels labels = {{"vx_id", std::to_string(vxId)}};
  bool reconnected = false;
  {
    // Reading and writing the previous result under one lock keeps two concurrent visits of a
    // practice from both seeing the same previous state.
    std::lock_guard lock(FMutex);
    // try_emplace inserts only for a new practice (`first` true); for a known one it keeps the
    // stored value, which is read before being overwritten.
    const auto [it, first] = FReached.try_emplace(vxId, databaseReached);
    reconnected = !first && !it->second && databaseReached;
    it->second = databaseReached;
  }
  FDatabaseUp.Add(labels).Set(databaseReached ? 1 : 0);
  if (!databaseReached) FDatabaseFailures.Add(labels).Increment();
  if (reconnected) FDatabaseReconnects.Add(labels).Increment();
}

void TPrometheusMetrics::PoolSessions(int64_t open, int64_t idle) {
  FPoolSessionsOpen.Add({}).Set(static_cast<double>(open));
  FPoolSessionsIdle.Add({}).Set(static_cast<double>(idle));
}

// Each post adds one to the posted counter and to one outcome counter under the same labels, so
// per kind and practice, posted equals accepted plus refused plus failed for the three
// enumerators.
void TPrometheusMetrics::OrderPosted(int32_t vxId, TMessageKind kind, TOrderOutcome outcome) {
  const prometheus::Labels labels = {{"kind", MessageKindName(kind)},
                                     {"vx_id", std::to_string(vxId)}};
  FOrdersPosted.Add(labels).Increment();
  switch (outcome) {
    case TOrderOutcome::kAccepted:
      FOrdersAccepted.Add(labels).Increment();
      break;
    case TOrderOutcome::kRefused:
      FOrdersRefused.Add(labels).Increment();
      break;
    case TOrderOutcome::kFailed:
      FOrdersFailed.Add(labels).Increment();
      break;
  }
}

// No practice label: the reports of all practices add into one series per kind and outcome.
void TPrometheusMetrics::ReportReceived(TMessageKind kind, TReportOutcome outcome) {
  FDeliveryReports.Add({{"kind", MessageKindName(kind)}, {"outcome", ReportWord(outcome)}})
      .Increment();
}

// A count of zero or less returns before Add, so no series is created. Example: ("Confirmed", 3)
// adds 3 to status="confirmed"; ("Cancelled", 2) adds 2 to status="other".
void TPrometheusMetrics::ConfirmationsWritten(const std::string& status, int64_t appointments) {
  if (appointments <= 0) return;
  FConfirmations.Add({{"status", ConfirmationWord(status)}})
      .Increment(static_cast<double>(appointments));
}

void TPrometheusMetrics::CreditsRecorded(int64_t purchases) {
  if (purchases <= 0) return;
  FCreditsRecorded.Add({}).Increment(static_cast<double>(purchases));
}

// Both gauges keep their last values until the same kind and practice are measured again.
void TPrometheusMetrics::QueueMeasured(int32_t vxId, TMessageKind kind, int64_t waiting,
                                       double oldestAgeSeconds) {
  const prometheus::Labels labels = {{"kind", MessageKindName(kind)},
                                     {"vx_id", std::to_string(vxId)}};
  FQueueMessages.Add(labels).Set(static_cast<double>(waiting));
  FQueueOldestAge.Add(labels).Set(oldestAgeSeconds);
}

// The endpoint becomes a label as passed, so each distinct text makes its own series. Unanswered
// requests are counted but not timed, so the histogram's _count covers answered requests only.
void TPrometheusMetrics::WebRequestEnded(TWebService service, const std::string& endpoint,
                                         double seconds, bool answered) {
  const prometheus::Labels labels = {{"service", ServiceWord(service)}, {"endpoint", endpoint}};
  if (answered) {
    FRequestDuration.Add(labels, kRequestBuckets).Observe(seconds);
  } else {
    FTransportFailures.Add(labels).Increment();
  }
}

// Overwritten on each call: the gauge shows the latest count reported.
void TPrometheusMetrics::KeptAcceptancesWaiting(int64_t count) {
  FKeptAcceptances.Add({}).Set(static_cast<double>(count));
}

void TPrometheusMetrics::JournalPendingAcceptances(int64_t count) {
  FJournalPending.Add({}).Set(static_cast<double>(count));
}

}  // namespace vx
