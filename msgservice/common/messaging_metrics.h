#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msgservice/common/message_kind.h"

// What the message service tells about its own work for monitoring: the cycle's ticks and steps,
// the engine's order posts, delivery reports, confirmations and credits, the queues it finds, the
// requests it makes of the vendor and the portal, and whether the practices' databases answer.
//
// The cycle and the engine call IMessagingMetrics and nothing else; the program hands them an
// implementation that keeps the figures for a scraper (msgservice/metrics/), and when metrics are
// off they get NullMessagingMetrics(), which keeps nothing. Every operation is thread-safe and
// never raises.
//
// Nothing passed here may carry personal data or a secret: the operations take kinds, outcomes,
// counts, durations, page names and the practice's number in the master (VX_ID), never a value
// read from a record.
//
//   metrics.OrderPosted(vxId, TMessageKind::kVoice, TOrderOutcome::kAccepted);
//   metrics.QueueMeasured(vxId, TMessageKind::kEmail, 3, 5400.0);
namespace vx {

// What became of an order post: the vendor gave an identifier (accepted), answered without one
// (refused), or gave no usable answer: no connection, a time-out, an HTTP error status (failed).
enum class TOrderOutcome { kAccepted, kRefused, kFailed };

// The final outcome a delivery report gave a record: delivered ("Sent"), left on voice mail, the
// patient confirmed by pressing a key, the vendor reported a failure, or no final report came
// within 24 hours.
enum class TReportOutcome { kSent, kLeftMessage, kSelfConfirmed, kFailed, kNoReport };

// The steps of a practice's visit in a tick.
enum class TCycleStep {
  kPendingEvents,
  kStatusReports,
  kDispatch,
  kMessageCredits,
  kStandingOrders,
};

// Whom a web request was made of.
enum class TWebService { kVendor, kPortal };

class IMessagingMetrics {
 public:
  virtual ~IMessagingMetrics() = default;

  // False for the null implementation: callers skip work they would do only to report figures.
  virtual bool Enabled() const = 0;

  // ---- The cycle ------------------------------------------------------------------------------

  // A tick over the practices ended, after `seconds`.
  virtual void TickEnded(double seconds) = 0;
  // One step of a practice's visit ended after `seconds`; `failed` when it raised.
  virtual void StepEnded(TCycleStep step, double seconds, bool failed) = 0;
  // The visit of practice `vxId` ended: whether its medical database answered. A visit that did
  // not reach it is a database failure of the practice; one that reaches it again after such a
  // visit is a reconnect.
  virtual void PracticeVisited(int32_t vxId, bool databaseReached) = 0;
  // The sessions of the connection pool, when a tick ends: open (lent or idle) and idle.
  virtual void PoolSessions(int64_t open, int64_t idle) = 0;

  // ---- The messaging engine -------------------------------------------------------------------

  // An order of `kind` for practice `vxId` was posted to the vendor, with `outcome`.
  virtual void OrderPosted(int32_t vxId, TMessageKind kind, TOrderOutcome outcome) = 0;
  // A delivery report moved a record of `kind` to its final stage.
  virtual void ReportReceived(TMessageKind kind, TReportOutcome outcome) = 0;
  // The confirmation status `status` ("Confirmed", "Self-confirmed", "Left message") was written
  // into `appointments` appointments.
  virtual void ConfirmationsWritten(const std::string& status, int64_t appointments) = 0;
  // `purchases` purchases of message credits were recorded for the first time.
  virtual void CreditsRecorded(int64_t purchases) = 0;
  // Practice `vxId` holds `waiting` messages of `kind` due to be sent and not sent yet; the one
  // waiting longest has been due for `oldestAgeSeconds` (0 when none waits).
  virtual void QueueMeasured(int32_t vxId, TMessageKind kind, int64_t waiting,
                             double oldestAgeSeconds) = 0;
  // A request for the page `endpoint` ("VTNew.aspx") of `service` ended: answered (with any HTTP
  // status) after `seconds`, or not answered at all (`answered` false: no connection, TLS, a
  // time-out, a dropped connection). A request a stopping service abandoned is not reported.
  virtual void WebRequestEnded(TWebService service, const std::string& endpoint, double seconds,
                               bool answered) = 0;
  // Accepted orders whose record could not be written yet (see kept_acceptances.h).
  virtual void KeptAcceptancesWaiting(int64_t count) = 0;
  // Acceptances in the journal of acceptances whose records do not hold them yet (see
  // acceptance_journal.h): measured when the journal is loaded at the start and after each
  // dispatch.
  virtual void JournalPendingAcceptances(int64_t count) = 0;
};

// The implementation that keeps nothing (metrics off). Shared and stateless.
std::shared_ptr<IMessagingMetrics> NullMessagingMetrics();

}  // namespace vx
