/*
 * Keeps the vendor acceptances whose records could not be written, and writes an acceptance into
 * its queued record. TKeptAcceptances holds two mutex-guarded collections: outcomes to write on a
 * later run, and records given up for the life of the process. WriteAcceptedOutcome first journals
 * the acceptance, then applies the outcome with its identifier cut to the column width, and tries
 * once more after a reconnect. It then either forgets the kept entry and marks the journal entry
 * written, keeps the outcome and raises, or gives the record up when the database refuses the
 * values. DatabaseIdentity builds the database part of each TRecordKey.
 */
#include "msgservice/engine/kept_acceptances.h"

#include "msgservice/engine/acceptance_journal.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/data_set.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

void Apply(zel::TDataSet& query, const TAcceptedOutcome& outcome) {
  // Only a browsing dataset is put into Edit; a query already in edit or insert keeps that state
  // and its fields are set in place.
  if (query.State() == zel::TDataSetState::dsBrowse) query.Edit();
  query.FieldByName("MESSAGE_ID").SetAsString(outcome.MessageID);
  if (outcome.SentDate) query.FieldByName("SENT_DATE").SetAsDateTime(*outcome.SentDate);
  query.FieldByName("STAGE").SetAsInteger(StageValue(outcome.Stage));
  if (outcome.ErrorMessage) query.FieldByName("ERROR_MESSAGE").SetAsString(*outcome.ErrorMessage);
  query.Post();
}

void DropPendingEdit(zel::TDataSet& query) {
  // A failed Apply can leave the dataset in edit; cancelling drops the half-set fields so that the
  // retry's Apply starts again from browse.
  if (query.State() == zel::TDataSetState::dsEdit) query.Cancel();
}

// The outcome with a vendor identifier longer than the MESSAGE_ID column cut to its width, so that
// the record is marked sent rather than left to be posted again.
TAcceptedOutcome FittedToColumns(zel::TDataSet& query, const TAcceptedOutcome& outcome) {
  TAcceptedOutcome fitted = outcome;
  const int width = query.FieldByName("MESSAGE_ID").Info().length;
  // A width of zero or less leaves the id whole; for example, a 40-character id in a 32-wide
  // column keeps its first 32 characters.
  if (width > 0) fitted.MessageID = zel::Utf8Left(outcome.MessageID, static_cast<size_t>(width));
  return fitted;
}

std::string RecordName(const TRecordKey& key) {
  return key.Table + " record id " + std::to_string(key.ID) + " of " + key.Database;
}

}  // namespace

std::string DatabaseIdentity(const zel::TZel_Connection& connection) {
  // For example, provider "fb", server "srv", port 3050 and database "clinic" give
  // "fb:srv/3050:clinic"; with no server this is "fb:clinic", and port 0 drops the "/port" part.
  std::string identity = connection.ProviderName() + ":";
  if (!connection.Server().empty()) {
    identity += connection.Server();
    if (connection.Port() != 0) identity += "/" + std::to_string(connection.Port());
    identity += ":";
  }
  return identity + connection.Database();
}

std::string CurrentDatabaseIdentity() {
  const zel::TZel_Connection* connection = zel::localDBConnection();
  if (connection == nullptr) throw zel::Exception("There is no current database connection.");
  return DatabaseIdentity(*connection);
}

void TKeptAcceptances::Keep(const TRecordKey& key, const TAcceptedOutcome& outcome) {
  std::lock_guard lock(FMutex);
  // Replaces any outcome kept earlier for the same key and leaves a given-up mark untouched.
  FItems[key] = outcome;
}

std::optional<TAcceptedOutcome> TKeptAcceptances::Find(const TRecordKey& key) const {
  std::lock_guard lock(FMutex);
  const auto it = FItems.find(key);
  if (it == FItems.end()) return std::nullopt;
  return it->second;
}

void TKeptAcceptances::Forget(const TRecordKey& key) {
  std::lock_guard lock(FMutex);
  FItems.erase(key);
}

void TKeptAcceptances::GiveUp(const TRecordKey& key) {
  std::lock_guard lock(FMutex);
  // Both changes are made under one lock, so no reader sees the record as given up and still kept
  // at once.
  FItems.erase(key);
  FGivenUp.insert(key);
}

bool TKeptAcceptances::GivenUp(const TRecordKey& key) const {
  std::lock_guard lock(FMutex);
  return FGivenUp.count(key) != 0;
}

size_t TKeptAcceptances::Count() const {
  std::lock_guard lock(FMutex);
  return FItems.size();
}

void TKeptAcceptances::Clear() {
  std::lock_guard lock(FMutex);
  // Also lifts every give-up, so those records can be written or posted again.
  FItems.clear();
  FGivenUp.clear();
}

void WriteAcceptedOutcome(zel::TDataSet& Query, const TRecordKey& key,
                          const TAcceptedOutcome& outcome, TKeptAcceptances& kept,
                          TAcceptanceJournal* journal) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  // On disk before the record is written: a process that dies in between leaves it to the next
  // run. An acceptance that cannot be journalled is still written into its record.
  std::string journalFailure;
  if (journal != nullptr) {
    try {
      // A failure is only recorded here; the write still goes ahead, and the run is ended
      // afterwards by endWhenNotJournalled.
      journal->Append(key, outcome);
    } catch (const std::exception& e) {
      journalFailure = e.what();
    }
  }
  // The acceptance is in its record (or given up): the run ends when it could not be journalled.
  const auto endWhenNotJournalled = [&] {
    if (journalFailure.empty()) return;
    const std::string text = "The vendor accepted " + RecordName(key) + " as message id " +
                             outcome.MessageID +
                             ", but the acceptance could not be journalled: " + journalFailure +
                             ". No further order is posted until it can be.";
    log.WriteError(text);
    throw zel::Exception(text);
  };
  // Fitted once and used for both attempts, so the reconnect retry writes exactly the same values.
  const TAcceptedOutcome fitted = FittedToColumns(Query, outcome);
  // Writing the same values again cannot succeed: the record is given up, not kept, so that it
  // holds back neither this run nor the next ones.
  const auto giveUpWhenRefused = [&](const std::exception& error) {
    const auto* refused = dynamic_cast<const zel::driver::DriverError*>(&error);
    // Only a driver error flagged as a refused value gives up; any other exception goes on to the
    // reconnect and retry.
    if (refused == nullptr || !refused->IsValueRefused()) return false;
    kept.GiveUp(key);
    log.WriteError("The vendor accepted " + RecordName(key) + " as message id " +
                   outcome.MessageID + ", but the database refuses to write it: " + error.what() +
                   " The record is left as it is and is not posted again while the service runs.");
    return true;
  };
  try {
    Apply(Query, fitted);
  } catch (const std::exception& first) {
    DropPendingEdit(Query);
    // A give-up returns normally unless journalling also failed; its journal entry is not marked
    // written.
    if (giveUpWhenRefused(first)) return endWhenNotJournalled();
    log.WriteError("Writing vendor message id " + outcome.MessageID + " into " + RecordName(key) +
                   " failed: " + first.what() + " Reconnecting to write it once more.");
    try {
      zel::TZel_Connection* connection = zel::localDBConnection();
      // With no current connection, the second attempt runs without any reconnect.
      if (connection != nullptr) {
        connection->Disconnect();
        connection->Connect();
      }
      Apply(Query, fitted);
    } catch (const std::exception& second) {
      DropPendingEdit(Query);
      if (giveUpWhenRefused(second)) return endWhenNotJournalled();
      // The whole identifier is kept, not the fitted one; the later write fits it again.
      kept.Keep(key, outcome);
      std::string text = "The vendor accepted " + RecordName(key) + " as message id " +
                         outcome.MessageID +
                         ", but the record could not be written: " + second.what() +
                         " The id is kept and written by the next run instead of posting the "
                         "record again.";
      if (!journalFailure.empty()) text += " It could not be journalled either: " + journalFailure;
      log.WriteError(text);
      throw zel::Exception(text);
    }
  }
  kept.Forget(key);
  if (journal != nullptr) journal->MarkWritten(key);
  // Reached only after a successful write, so the cut id is reported only once it is in the
  // record.
  if (fitted.MessageID != outcome.MessageID) {
    log.WriteError("The vendor accepted " + RecordName(key) + " as message id " +
                   outcome.MessageID + ", longer than the " +
                   std::to_string(zel::Utf8Length(fitted.MessageID)) +
                   " characters MESSAGE_ID holds: the record is marked sent with the id cut to " +
                   fitted.MessageID + ".");
  }
  // Raised only after the record holds the acceptance, so ending the run never loses it.
  endWhenNotJournalled();
}

}  // namespace vx
