#pragma once

#include <cstdint>
#include <vector>

#include "msgservice/common/messaging_metrics.h"
#include "zelkit/core/date_time.h"

// How long the current client's queues are: what the metrics show of a practice's messages that
// wait to be sent.
namespace vx {

// The messages of one kind that are due and not sent yet.
struct TQueueFigures {
  TMessageKind Kind = TMessageKind::kVoice;
  int64_t Waiting = 0;
  // Seconds the one waiting longest has been due; 0 when none waits.
  double OldestAgeSeconds = 0;
};

// The due messages of localDBConnection's practice: records at stage 0 of MSGCTR_ARCHIVE (by the
// kind of their CONTACT_MODE; kOther, which is never sent, is left out) and of MSGCTR_BROADCAST
// (when the table exists) whose START_DATE is NULL or before `now`, the client's current time, as
// the dispatch selects them. A record is due from the later of its CREATED_DATE and START_DATE,
// the moment its 48-hour expiry counts from. One entry per kind of kSentMessageKinds, in its
// order, zero where nothing waits. Reads only; raises the database's error.
std::vector<TQueueFigures> MeasureQueues(zel::TDateTime now);

}  // namespace vx
