#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "msgservice/common/messaging_metrics.h"

namespace vx {

// The figures of one tick, for its INFO line.
struct TTickFigures {
  int64_t practicesServed = 0;  // visits that reached the practice's database
  int64_t ordersPosted = 0;     // orders the vendor accepted
  int64_t ordersRefused = 0;    // orders the vendor answered without an identifier
  int64_t reportsWritten = 0;   // delivery reports that gave a record its final stage
  // Steps of a practice's visit that raised, and order posts that got no usable answer. (A
  // practice whose database cannot be reached is not served; its steps that raised count here.)
  int64_t failures = 0;
};

// Counts what the cycle and the engine report during a tick and passes every report on to the
// metrics it wraps (Enabled() is theirs, so that nothing is measured for the tally alone).
// Thread-safe; never raises.
class TTickTally final : public IMessagingMetrics {
 public:
  // `inner`: where the reports go on to (null: NullMessagingMetrics()).
  explicit TTickTally(std::shared_ptr<IMessagingMetrics> inner);

  // The figures counted since the last call, which starts the count afresh.
  TTickFigures Take();
  // Called at each sign that the work moves on (a step, an order post, a delivery report, a web
  // request ended), on the thread that reports it. Set before any report.
  void SetProgress(std::function<void()> progress) { FProgress = std::move(progress); }

  bool Enabled() const override { return FInner->Enabled(); }
  void TickEnded(double seconds) override { FInner->TickEnded(seconds); }
  void StepEnded(TCycleStep step, double seconds, bool failed) override;
  void PracticeVisited(int32_t vxId, bool databaseReached) override;
  void PoolSessions(int64_t open, int64_t idle) override { FInner->PoolSessions(open, idle); }
  void OrderPosted(int32_t vxId, TMessageKind kind, TOrderOutcome outcome) override;
  void ReportReceived(TMessageKind kind, TReportOutcome outcome) override;
  void ConfirmationsWritten(const std::string& status, int64_t appointments) override {
    FInner->ConfirmationsWritten(status, appointments);
  }
  void CreditsRecorded(int64_t purchases) override { FInner->CreditsRecorded(purchases); }
  void QueueMeasured(int32_t vxId, TMessageKind kind, int64_t waiting,
                     double oldestAgeSeconds) override {
    FInner->QueueMeasured(vxId, kind, waiting, oldestAgeSeconds);
  }
  void WebRequestEnded(TWebService service, const std::string& endpoint, double seconds,
                       bool answered) override;
  void KeptAcceptancesWaiting(int64_t count) override { FInner->KeptAcceptancesWaiting(count); }
  void JournalPendingAcceptances(int64_t count) override {
    FInner->JournalPendingAcceptances(count);
  }

 private:
  void Progress() {
    if (FProgress) FProgress();
  }

  const std::shared_ptr<IMessagingMetrics> FInner;
  std::function<void()> FProgress;
  std::atomic<int64_t> FServed{0};
  std::atomic<int64_t> FPosted{0};
  std::atomic<int64_t> FRefused{0};
  std::atomic<int64_t> FReports{0};
  std::atomic<int64_t> FFailures{0};
};

}  // namespace vx
