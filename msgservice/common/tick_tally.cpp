/*
 * Wraps another metrics sink and forwards every call to it unchanged, while counting a few
 * outcomes of the current tick in atomic counters. The cycle drains those counters with Take for
 * its summary line. Reports that mark progress also invoke the progress callback after forwarding.
 */
#include "msgservice/common/tick_tally.h"

namespace vx {

TTickTally::TTickTally(std::shared_ptr<IMessagingMetrics> inner)
    : FInner(inner ? std::move(inner) : NullMessagingMetrics()) {}

TTickFigures TTickTally::Take() {
  TTickFigures figures;
  // Each counter is read and zeroed in one atomic step, so a report arriving during Take is
  // counted in this call or the next.
  figures.practicesServed = FServed.exchange(0);
  figures.ordersPosted = FPosted.exchange(0);
  figures.ordersRefused = FRefused.exchange(0);
  figures.reportsWritten = FReports.exchange(0);
  figures.failures = FFailures.exchange(0);
  return figures;
}

void TTickTally::StepEnded(TCycleStep step, double seconds, bool failed) {
  if (failed) ++FFailures;
  FInner->StepEnded(step, seconds, failed);
  Progress();
}

void TTickTally::PracticeVisited(int32_t vxId, bool databaseReached) {
  if (databaseReached) ++FServed;
  FInner->PracticeVisited(vxId, databaseReached);
}

void TTickTally::OrderPosted(int32_t vxId, TMessageKind kind, TOrderOutcome outcome) {
  switch (outcome) {
    case TOrderOutcome::kAccepted:
      ++FPosted;
      break;
    case TOrderOutcome::kRefused:
      ++FRefused;
      break;
    // A post without a usable answer counts as a failure, not as a post.
    case TOrderOutcome::kFailed:
      ++FFailures;
      break;
  }
  FInner->OrderPosted(vxId, kind, outcome);
  Progress();
}

void TTickTally::ReportReceived(TMessageKind kind, TReportOutcome outcome) {
  ++FReports;
  FInner->ReportReceived(kind, outcome);
  Progress();
}

void TTickTally::WebRequestEnded(TWebService service, const std::string& endpoint, double seconds,
                                 bool answered) {
  FInner->WebRequestEnded(service, endpoint, seconds, answered);
  Progress();
}

}  // namespace vx
