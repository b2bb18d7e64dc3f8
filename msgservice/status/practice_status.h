#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgservice/common/message_kind.h"
#include "zelkit/core/date_time.h"

namespace zel::driver {
class IConnection;
}

// What an operator sees of one practice's messaging at a glance: the message tables by kind and
// stage, the oldest queued message, recent failures, the coming week's appointments by
// confirmation status, the credits recorded and the service's own row. Read only.
namespace vx {

// The name of a message stage: 0 "queued", 1 "accepted", 2 "reported", 3 "confirmed",
// 5 "failed"; any other value "stage N".
std::string StageName(int stage);

// The VXSERVICE row of the service in the practice database.
struct TServiceRow {
  std::string status;
  std::string ip;
  std::optional<zel::TDateTime> lastUpdate;
  std::optional<int64_t> lastEventNum;
};

// Credits bought through the portal and recorded by the service (USAGE_PURPOSE "PURCHASE").
struct TCreditsRecorded {
  int64_t purchases = 0;
  int64_t credits = 0;
  std::optional<zel::TDateTime> lastPurchase;
};

struct TPracticeStatus {
  // Message counts by kind, then by stage (only stages that have messages appear).
  std::map<TMessageKind, std::map<int, int64_t>> messages;
  // CREATED_DATE of the oldest message still at stage 0 (single-recipient or broadcast).
  std::optional<zel::TDateTime> oldestQueued;
  // Messages at stage 5 whose sending (or, never sent, queueing) lies within the last 24 hours,
  // by kind (only kinds that have any appear).
  std::map<TMessageKind, int64_t> failedLast24Hours;
  // Appointments from now to seven days ahead by CONFIRM_STATUS ("" for none).
  std::map<std::string, int64_t> appointmentsNextWeek;
  TCreditsRecorded credits;
  // Empty when the practice has no row for the service.
  std::optional<TServiceRow> service;
  // One text per part that could not be read ("MSGCTR_BROADCAST: <database message>").
  std::vector<std::string> errors;
  // True when at least one part was read.
  bool anythingRead = false;
};

// Reads the status of the practice database open on `connection`, in one short read-committed,
// read-only transaction: no row is locked and nothing waits for the service's own transactions.
// `clientNow` is the practice's current time (the clock the message dates are written in);
// `serviceName` the SERVICE_NAME of the service's VXSERVICE row. A part that cannot be read (a
// missing table, a lost connection) is listed in `errors` and the others are still read. Raises
// only when the transaction cannot be started.
TPracticeStatus ReadPracticeStatus(zel::driver::IConnection& connection, zel::TDateTime clientNow,
                                   const std::string& serviceName);

}  // namespace vx
