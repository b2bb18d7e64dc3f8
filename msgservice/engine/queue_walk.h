#pragma once

#include <optional>
#include <string>

namespace zel {
class TDataSet;
class TZelQuery;
}  // namespace zel

// The one walk over a queue of unsent messages (MSGCTR_ARCHIVE, MSGCTR_BROADCAST). Each due record
// meets one outcome, in this order of precedence:
//   given up   the vendor accepted it but the database refuses its values: left alone;
//   kept       the vendor accepted it in an earlier run but its record could not be written then:
//              the kept outcome is written now, the record is not posted again;
//   expired    queued for 48 whole hours or more (client time, since CREATED_DATE and since
//              START_DATE; a NULL START_DATE counts as long ago): stage Undelivered;
//   held       the vendor host is not answering: the record and those after it wait untouched;
//   rejected   unusable before any post (contact, content): stage Undelivered, the reason in
//              ERROR_MESSAGE;
//   accepted   the vendor gave an identifier: MESSAGE_ID, SENT_DATE and stage Accepted are written
//              and committed at once (WriteAcceptedOutcome), journalled first when there is a
//              journal;
//   timed out  the vendor did not answer in time but may have accepted the order (broadcasts
//              only): written as the queue's rules say, never posted again;
//   not accepted  no identifier: the stage stays Queued and the record is tried again by the next
//              run until it expires.
// What differs between the queues is stated by its IQueueRules.
namespace vx {

class TDataExchangerBLI;

// How a visited record ended (held and given-up records end nothing).
enum class TQueueOutcome {
  Expired,
  Rejected,
  Accepted,  // also a kept acceptance at stage Accepted, written now
  TimedOut,  // also a kept acceptance of a timed-out post, written now
  NotAccepted,
};

// The rejection of a record that has nothing to send.
inline constexpr const char* kNoContentReason =
    "This message cannot be sent because there was no message content to send.";

// What the rules' post of one record gave.
struct TQueuePost {
  std::string ErrorText;  // the vendor's error text, or the rejection's reason
  std::string MessageID;  // the vendor's identifier; empty: none
  // The vendor did not answer in time and may have created the order: TimedOutOutcome is written.
  bool TimedOut = false;
  // Set when the record was rejected without a post: the ERROR line logged for it (the reason with
  // the contact masked).
  std::optional<std::string> RejectedLine;
};

// What is fixed for one queue.
struct TQueueTraits {
  const char* Table;      // the queue's table
  const char* Operation;  // named by the trace lines "Enter: " and "Exit: " of the run
  // Prefix (with ": ") of the exception that ends the run; also names the run in the WARNING of a
  // vendor host that is not answering.
  const char* RunName;
  // The vendor's error text of an accepted or not accepted post is appended (after a line break)
  // to the record's ERROR_MESSAGE instead of replacing it.
  bool AppendsVendorText;
  // The run ends once this many orders were accepted (kept acceptances written count too); 0: no
  // cap.
  int MaxAcceptedPerRun;
};

// The differences of one queue, as small policy functions. One object serves one run; the walk
// calls it on the thread that runs the walk.
class IQueueRules {
 public:
  virtual ~IQueueRules() = default;
  virtual const TQueueTraits& Traits() const = 0;
  // Sets the statement of the due records (with its parameters) on `query` and logs it. False
  // when this database has no such queue: nothing is walked and no summary is logged.
  virtual bool Select(zel::TZelQuery& query) = 0;
  // The query is open, before the first record.
  virtual void Opened(zel::TDataSet& /*query*/) {}
  // The query is positioned on a record about to be visited.
  virtual void RecordStarted(zel::TDataSet& /*query*/) {}
  // The record holds no kept acceptance: it is about to be checked for expiry.
  virtual void Examining() {}
  // Writes the columns that tell an expired record has no vendor identifier; the query is in edit
  // mode on the record.
  virtual void MarkExpired(zel::TDataSet& query) = 0;
  // Validates the record and, when it is usable, posts it. Raises what the post raises; an
  // EVendorHttpStatus counts as a post without identifier, with the status as its error text.
  virtual TQueuePost Post(zel::TDataSet& query) = 0;
  // The record was written as `outcome` (counters, appointments).
  virtual void Ended(TQueueOutcome outcome) = 0;
  // Logs the run's counters; only after a whole walk.
  virtual void LogSummary() const = 0;
};

// Walks the due records of the queue `rules` describes, on localDBConnection, for `exchanger` (its
// clock, stop request, vendor hosts and journal of acceptances). Records whose last post got no
// answer come after the others (WalkDeferringUnanswered); a stop request ends the walk before the
// next record. Raises zel::Exception RunName + ": " + cause when the run ends on a failure (a
// database failure, a post that raised); records already written keep their changes. A post
// that raised because its host did not answer ends the run too, raised once the walk is over.
void WalkQueue(TDataExchangerBLI& exchanger, IQueueRules& rules);

}  // namespace vx
