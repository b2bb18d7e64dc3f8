#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "msgservice/engine/queue_record.h"
#include "zelkit/core/date_time.h"

namespace zel {
class TDataSet;
class TZel_Connection;
}  // namespace zel

// Orders the vendor accepted whose record could not be written. Posting such a record again would
// send the patient a second message, so the outcome is kept in memory and written on the next run
// instead of a new post.
namespace vx {

class TAcceptanceJournal;

// One queued record of one client database.
struct TRecordKey {
  std::string Database;  // DatabaseIdentity of the client's medical connection
  std::string Table;     // "MSGCTR_ARCHIVE" or "MSGCTR_BROADCAST"
  int64_t ID = 0;
  friend auto operator<=>(const TRecordKey&, const TRecordKey&) = default;
};

// What the record gets once the vendor has answered its post with an identifier.
struct TAcceptedOutcome {
  std::string MessageID;
  // SENT_DATE (client time); nullopt: left as it is.
  std::optional<zel::TDateTime> SentDate;
  TMessageStage Stage = TMessageStage::Accepted;
  // ERROR_MESSAGE, already cut to kErrorMessageWidth characters; nullopt: left as it is (or no such
  // column).
  std::optional<std::string> ErrorMessage;
};

// Provider, server, port and database of a connection: tells client databases apart.
std::string DatabaseIdentity(const zel::TZel_Connection& connection);
// DatabaseIdentity of localDBConnection. Raises zel::Exception when there is no current
// connection.
std::string CurrentDatabaseIdentity();

// The store of kept outcomes: owned by the messaging engine and shared by its exchangers, so that
// a kept outcome outlives the practice's visit that kept it. Thread-safe.
class TKeptAcceptances {
 public:
  void Keep(const TRecordKey& key, const TAcceptedOutcome& outcome);
  // The kept outcome of the record; nullopt when none is kept (or the record was given up).
  std::optional<TAcceptedOutcome> Find(const TRecordKey& key) const;
  void Forget(const TRecordKey& key);
  // Marks the record as one whose acceptance can never be written (the database refuses the
  // values): its kept outcome is dropped, and while the process lives the record is neither
  // written nor posted again.
  void GiveUp(const TRecordKey& key);
  bool GivenUp(const TRecordKey& key) const;
  // The kept outcomes, records given up not counted.
  size_t Count() const;
  // Drops the kept outcomes and the records given up.
  void Clear();

 private:
  mutable std::mutex FMutex;
  std::map<TRecordKey, TAcceptedOutcome> FItems;  // guarded by FMutex
  std::set<TRecordKey> FGivenUp;                  // guarded by FMutex
};

// Writes `outcome` into the record `Query` (a live query on localDBConnection) is positioned on,
// committed at once. A vendor identifier longer than the MESSAGE_ID column is written cut to the
// column's width, with an ERROR naming the whole identifier. When the write fails for a reason
// that passes (a lost connection, a lock conflict), localDBConnection is reconnected and the write
// tried once more; when that fails too, the outcome is kept in `kept`, an ERROR names the
// record and the vendor identifier, and zel::Exception is raised: the run ends, since further
// posts could not be recorded either. When the database refuses the values themselves
// (DriverError::IsValueRefused), an ERROR names the record and the vendor identifier once, the
// record is given up in `kept` (TKeptAcceptances::GiveUp) and nothing is raised: the run goes on
// with the records after it. A successful write forgets a kept outcome of the record.
//
// With a `journal` (null: none), the acceptance is journalled (TAcceptanceJournal::Append) before
// the record is written, and marked written once the record holds it; a record given up stays in
// the journal, so that a later run gives it up again instead of posting it. When the acceptance
// cannot be journalled, the record is still written as above, then an ERROR names the record and
// the journal's failure and zel::Exception is raised: the run ends, since further acceptances
// could not be journalled either.
void WriteAcceptedOutcome(zel::TDataSet& Query, const TRecordKey& key,
                          const TAcceptedOutcome& outcome, TKeptAcceptances& kept,
                          TAcceptanceJournal* journal = nullptr);

}  // namespace vx
