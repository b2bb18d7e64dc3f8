/*
 * A metrics sink that records nothing: Enabled reports false, and every event method ignores its
 * arguments. NullMessagingMetrics hands out one shared instance, created on the first call.
 */
#include "msgservice/common/messaging_metrics.h"

namespace vx {

namespace {

class TNullMessagingMetrics final : public IMessagingMetrics {
 public:
  bool Enabled() const override { return false; }
  void TickEnded(double) override {}
  void StepEnded(TCycleStep, double, bool) override {}
  void PracticeVisited(int32_t, bool) override {}
  void PoolSessions(int64_t, int64_t) override {}
  void OrderPosted(int32_t, TMessageKind, TOrderOutcome) override {}
  void ReportReceived(TMessageKind, TReportOutcome) override {}
  void ConfirmationsWritten(const std::string&, int64_t) override {}
  void CreditsRecorded(int64_t) override {}
  void QueueMeasured(int32_t, TMessageKind, int64_t, double) override {}
  void WebRequestEnded(TWebService, const std::string&, double, bool) override {}
  void KeptAcceptancesWaiting(int64_t) override {}
  void JournalPendingAcceptances(int64_t) override {}
};

}  // namespace

std::shared_ptr<IMessagingMetrics> NullMessagingMetrics() {
  // Stateless: one object serves every caller.
  static const std::shared_ptr<IMessagingMetrics> null = std::make_shared<TNullMessagingMetrics>();
  return null;
}

}  // namespace vx
