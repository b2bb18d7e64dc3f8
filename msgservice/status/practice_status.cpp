/*
 * Reads one practice's messaging status from its database inside a single read-committed,
 * read-only transaction and fills a TPracticeStatus. ReadPracticeStatus runs five parts in a fixed
 * order: the archive, broadcasts, the schedule, usage and the service row. Each part runs through
 * TPartReader::Part, so a throwing query adds "part: message" to `errors` and the later parts
 * still run. Query prepares each statement on the shared connection, executes it in that one
 * transaction and passes every fetched row to a handler that adds into the status. The transaction
 * is rolled back at the end, and a failed rollback is recorded rather than thrown.
 */
#include "msgservice/status/practice_status.h"

#include <functional>
#include <memory>

#include "msgservice/engine/message_kinds.h"
#include "zelkit/data/driver/driver.h"

namespace vx {
namespace drv = zel::driver;

namespace {

// Matches the "queued" name in StageName; only groups at this stage feed oldestQueued.
constexpr int kStageQueued = 0;

using TRowHandler = std::function<void(const drv::IStatement&)>;

// A NULL column becomes an empty optional, so "no date" stays distinct from any real date.
std::optional<zel::TDateTime> OptionalDateTime(const drv::Value& value) {
  if (value.IsNull()) return std::nullopt;
  return value.AsDateTime();
}

// Runs the statements of one part; a failure is recorded under `part` and leaves the other
// parts to be read.
class TPartReader {
 public:
  TPartReader(drv::IConnection& connection, drv::ITransaction& transaction, TPracticeStatus& status)
      : connection_(connection), transaction_(transaction), status_(status) {}

  // Only std::exception is caught. Rows a part handled before it failed stay in the status: if the
  // archive's grouped query succeeds and its failure count throws, `messages` keeps the counts
  // while `errors` gets "MSGCTR_ARCHIVE: ..." and anythingRead is left unchanged.
  void Part(const std::string& part, const std::function<void()>& read) {
    try {
      read();
      status_.anythingRead = true;
    } catch (const std::exception& e) {
      status_.errors.push_back(part + ": " + e.what());
    }
  }

  void Query(const std::string& sql, const std::vector<drv::Value>& params,
             const TRowHandler& row) {
    // Any throw from Prepare, Execute, Fetch or the row handler leaves Query and reaches Part,
    // which records it.
    auto statement = connection_.Prepare(sql);
    statement->Execute(&transaction_, params);
    while (statement->Fetch()) row(*statement);
  }

 private:
  drv::IConnection& connection_;
  drv::ITransaction& transaction_;
  TPracticeStatus& status_;
};

// Keeps the minimum over every call, whatever kind or table the group came from: if an archive
// group gives 10:00 and the broadcast group gives 09:30, the later call replaces 10:00. A NULL
// date is ignored.
void KeepOldest(TPracticeStatus& status, const drv::Value& created) {
  const auto value = OptionalDateTime(created);
  if (value && (!status.oldestQueued || *value < *status.oldestQueued)) {
    status.oldestQueued = value;
  }
}

}  // namespace

// Stage 4 has no name, so it becomes "stage 4", and likewise any other unlisted value.
std::string StageName(int stage) {
  switch (stage) {
    case 0:
      return "queued";
    case 1:
      return "accepted";
    case 2:
      return "reported";
    case 3:
      return "confirmed";
    case 5:
      return "failed";
    default:
      return "stage " + std::to_string(stage);
  }
}

TPracticeStatus ReadPracticeStatus(drv::IConnection& connection, zel::TDateTime clientNow,
                                   const std::string& serviceName) {
  TPracticeStatus status;
  // Read committed and read only: both engines read the last committed versions of rows without
  // taking a lock or waiting for a writer.
  auto transaction = connection.Begin(drv::Isolation::ReadCommitted, true);
  TPartReader reader(connection, *transaction, status);
  // `dayAgo` bounds the failure counts, while `now` and `weekAhead` form the half-open appointment
  // window [now, weekAhead).
  const drv::Value dayAgo = drv::Value::FromDateTime(clientNow - zel::TDateTime(1));
  const drv::Value now = drv::Value::FromDateTime(clientNow);
  const drv::Value weekAhead = drv::Value::FromDateTime(clientNow + zel::TDateTime(7));
  // Contact modes are exact words; MySQL's usual collations would group "CELL_TEXT" with
  // "cell_text", which the service does not send as a text message.
  const std::string mode = connection.ProviderName() == drv::kProviderMySQL
                               ? "CAST(CONTACT_MODE AS BINARY)"
                               : "CONTACT_MODE";

  reader.Part("MSGCTR_ARCHIVE", [&] {
    reader.Query(
        "SELECT " + mode + ", STAGE, COUNT(*), MIN(CREATED_DATE) FROM MSGCTR_ARCHIVE GROUP BY " +
            mode + ", STAGE",
        {}, [&](const drv::IStatement& row) {
          const int stage = row.Get(1).AsInteger();
          // `+=` sums the groups when several contact modes map to the same kind.
          status.messages[KindOfContactMode(row.Get(0).AsString())][stage] += row.Get(2).AsInt64();
          if (stage == kStageQueued) KeepOldest(status, row.Get(3));
        });
    // COALESCE dates a failure that was never sent by its creation time.
    reader.Query("SELECT " + mode +
                     ", COUNT(*) FROM MSGCTR_ARCHIVE WHERE STAGE = 5 AND "
                     "COALESCE(SENT_DATE, CREATED_DATE) >= ? GROUP BY " +
                     mode,
                 {dayAgo}, [&](const drv::IStatement& row) {
                   status.failedLast24Hours[KindOfContactMode(row.Get(0).AsString())] +=
                       row.Get(1).AsInt64();
                 });
  });
  reader.Part("MSGCTR_BROADCAST", [&] {
    reader.Query("SELECT STAGE, COUNT(*), MIN(CREATED_DATE) FROM MSGCTR_BROADCAST GROUP BY STAGE",
                 {}, [&](const drv::IStatement& row) {
                   const int stage = row.Get(0).AsInteger();
                   status.messages[TMessageKind::kBroadcast][stage] += row.Get(1).AsInt64();
                   if (stage == kStageQueued) KeepOldest(status, row.Get(2));
                 });
    reader.Query(
        "SELECT COUNT(*) FROM MSGCTR_BROADCAST WHERE STAGE = 5 AND "
        "COALESCE(SENT_DATE, CREATED_DATE) >= ?",
        {dayAgo}, [&](const drv::IStatement& row) {
          // A bare COUNT always returns one row. A zero is skipped, so broadcast appears in
          // failedLast24Hours only when it has failures.
          if (const int64_t failed = row.Get(0).AsInt64(); failed > 0) {
            status.failedLast24Hours[TMessageKind::kBroadcast] = failed;
          }
        });
  });
  reader.Part("SCHEDULE", [&] {
    reader.Query(
        "SELECT CONFIRM_STATUS, COUNT(*) FROM SCHEDULE WHERE APPT_DATE >= ? AND APPT_DATE < ? "
        "GROUP BY CONFIRM_STATUS",
        {now, weekAhead}, [&](const drv::IStatement& row) {
          status.appointmentsNextWeek[row.Get(0).AsString()] += row.Get(1).AsInt64();
        });
  });
  reader.Part("MSGCTR_USAGE", [&] {
    reader.Query(
        "SELECT COUNT(*), SUM(USAGE_AMOUNT), MAX(USAGE_DATE) FROM MSGCTR_USAGE "
        "WHERE USAGE_PURPOSE = 'PURCHASE'",
        {}, [&](const drv::IStatement& row) {
          status.credits.purchases = row.Get(0).AsInt64();
          // SUM over no rows is NULL, which is stored as 0. COUNT gives 0 and MAX gives NULL,
          // which becomes an empty lastPurchase.
          status.credits.credits = row.Get(1).IsNull() ? 0 : row.Get(1).AsInt64();
          status.credits.lastPurchase = OptionalDateTime(row.Get(2));
        });
  });
  reader.Part("VXSERVICE", [&] {
    reader.Query(
        "SELECT SERVICE_STATUS, SERVICE_IP, LAST_UPDATE, LAST_EVENT_NUM FROM VXSERVICE "
        "WHERE SERVICE_NAME = ?",
        {drv::Value::FromText(serviceName)}, [&](const drv::IStatement& row) {
          TServiceRow service;
          service.status = row.Get(0).AsString();
          service.ip = row.Get(1).AsString();
          service.lastUpdate = OptionalDateTime(row.Get(2));
          if (!row.Get(3).IsNull()) service.lastEventNum = row.Get(3).AsInt64();
          // If several rows share the name, the last one fetched wins. With no row, `service`
          // stays empty.
          status.service = service;
        });
  });
  // Nothing was written; ending the transaction at once keeps it short on both engines.
  try {
    // Rolling back is enough to end the transaction because nothing was written.
    transaction->Rollback();
  } catch (const std::exception& e) {
    status.errors.push_back(std::string("end of the read: ") + e.what());
  }
  return status;
}

}  // namespace vx
