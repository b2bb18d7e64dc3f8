#include "msgservice/engine/kept_acceptances.h"

#include "zelkit/core/exception.h"
#include "zelkit/data/data_set.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

void Apply(zel::TDataSet& query, const TAcceptedOutcome& outcome) {
  if (query.State() == zel::TDataSetState::dsBrowse) query.Edit();
  query.FieldByName("MESSAGE_ID").SetAsString(outcome.MessageID);
  if (outcome.SentDate) query.FieldByName("SENT_DATE").SetAsDateTime(*outcome.SentDate);
  query.FieldByName("STAGE").SetAsInteger(outcome.Stage);
  if (outcome.ErrorMessage) query.FieldByName("ERROR_MESSAGE").SetAsString(*outcome.ErrorMessage);
  query.Post();
}

void DropPendingEdit(zel::TDataSet& query) {
  if (query.State() == zel::TDataSetState::dsEdit) query.Cancel();
}

std::string RecordName(const TRecordKey& key) {
  return key.Table + " record id " + std::to_string(key.ID) + " of " + key.Database;
}

}  // namespace

std::string DatabaseIdentity(const zel::TZel_Connection& connection) {
  std::string identity = connection.ProviderName() + ":";
  if (!connection.Server().empty()) {
    identity += connection.Server();
    if (connection.Port() != 0) identity += "/" + std::to_string(connection.Port());
    identity += ":";
  }
  return identity + connection.Database();
}

void TKeptAcceptances::Keep(const TRecordKey& key, const TAcceptedOutcome& outcome) {
  std::lock_guard lock(FMutex);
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

size_t TKeptAcceptances::Count() const {
  std::lock_guard lock(FMutex);
  return FItems.size();
}

void TKeptAcceptances::Clear() {
  std::lock_guard lock(FMutex);
  FItems.clear();
}

TKeptAcceptances& KeptAcceptances() {
  static TKeptAcceptances kept;
  return kept;
}

void WriteAcceptedOutcome(zel::TDataSet& Query, const TRecordKey& key,
                          const TAcceptedOutcome& outcome) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  try {
    Apply(Query, outcome);
  } catch (const std::exception& first) {
    DropPendingEdit(Query);
    log.WriteError("Writing vendor message id " + outcome.MessageID + " into " + RecordName(key) +
                   " failed: " + first.what() + " Reconnecting to write it once more.");
    try {
      zel::TZel_Connection* connection = zel::localDBConnection();
      if (connection != nullptr) {
        connection->Disconnect();
        connection->Connect();
      }
      Apply(Query, outcome);
    } catch (const std::exception& second) {
      DropPendingEdit(Query);
      KeptAcceptances().Keep(key, outcome);
      const std::string text = "The vendor accepted " + RecordName(key) + " as message id " +
                               outcome.MessageID +
                               ", but the record could not be written: " + second.what() +
                               " The id is kept and written by the next run instead of posting "
                               "the record again.";
      log.WriteError(text);
      throw zel::Exception(text);
    }
  }
  KeptAcceptances().Forget(key);
}

}  // namespace vx
