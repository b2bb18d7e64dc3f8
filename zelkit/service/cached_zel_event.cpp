/*
 * Keeps VXEVENT rows in memory as events owned by a list of unique pointers, and writes such a
 * list back as insert statements. CacheEvents refills a list from a data set by emptying it with
 * ClearEventCache and appending through AddCachedEvent. PostEvents turns each held event into one
 * insert and rethrows any failure with the statement's text. Removing an event from the list
 * destroys it.
 */
#include "zelkit/service/cached_zel_event.h"

#include <cstdio>

#include "zelkit/core/exception.h"
#include "zelkit/data/data_set.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"

namespace zel {

void TCachedZelEvent::CopyFrom(const TCachedZelEvent& source) {
  EventNumber = source.EventNumber;
  EventUserID = source.EventUserID;
  EventType = source.EventType;
  EventMessage = source.EventMessage;
  // The list is copied deeply rather than shared, and a source without a list gets one split from
  // its message, so a copy always has a MessageList.
  MessageList = std::make_unique<std::vector<std::string>>(
      source.MessageList ? *source.MessageList : SplitSemicolon(source.EventMessage));
}

void TCachedZelEvent::CacheEvents(TDataSet& aSet, TList& AList) {
  // Emptying first means the list holds only the rows of this data set, never events left from an
  // earlier read.
  ClearEventCache(AList);
  // Reading starts at the data set's current row, not its first, so the caller decides where it
  // begins; the loop ends only when Next reaches Eof.
  while (!aSet.Eof()) {
    AddCachedEvent(AList, aSet.FieldByName("EVENT_ID").AsInteger(),
                   aSet.FieldByName("EVENT_USER_ID").AsInteger(),
                   aSet.FieldByName("EVENT_TYPE").AsString(),
                   aSet.FieldByName("EVENT_MESSAGE").AsString(), true);
    aSet.Next();
  }
}

void TCachedZelEvent::ClearEventCache(TList& AList) {
  // Counting down from the end keeps each index valid as the list shrinks: for 3 events it removes
  // index 2, then 1, then 0.
  for (size_t i = AList.size(); i > 0; --i) RemoveCachedEvent(AList, i - 1);
  AList.clear();
}

void TCachedZelEvent::AddCachedEvent(TList& AList, int EventNumber, int EventUserID,
                                     const std::string& ZelEventType,
                                     const std::string& EventMessage, bool ParseMessage) {
  auto event = std::make_unique<TCachedZelEvent>();
  event->EventNumber = EventNumber;
  event->EventUserID = EventUserID;
  event->EventType = ZelEventType;
  event->EventMessage = EventMessage;
  if (ParseMessage) {
    event->MessageList = std::make_unique<std::vector<std::string>>(SplitSemicolon(EventMessage));
  }
  AList.push_back(std::move(event));
}

void TCachedZelEvent::RemoveCachedEvent(TList& AList, size_t AnIndex) {
  // An index at or past the end is ignored rather than raising.
  if (AnIndex >= AList.size()) return;
  AList.erase(AList.begin() + static_cast<std::ptrdiff_t>(AnIndex));
}

void TCachedZelEvent::PostEvents(TZelQuery& AQuery, const TList& AList,
                                 const std::string& tableName, TDateTime postedAt) {
  // An empty list returns before the date is formatted, so no statement is built.
  if (AList.empty()) return;
  // The stamp goes through the fixed short date format, which also drops the milliseconds.
  const std::string dateText = SQLDateTimeFromText(FormatDateTime("mm/dd/yyyy hh:nn:ss", postedAt));
  for (const auto& event : AList) {
    const std::string statement = "insert into " + tableName +
                                  " (EVENT_USER_ID,EVENT_TYPE,EVENT_DATE,EVENT_MESSAGE) values (" +
                                  std::to_string(event->EventUserID) + "," +
                                  SQLQuote(event->EventType) + "," + dateText + "," +
                                  SQLQuote(event->EventMessage) + ")";
    // Builds the message from the statement of the current event, so the text names the insert
    // that failed.
    const auto detail = [&](const std::exception& e) {
      return std::string(e.what()) + "  Query: " + statement + ")";
    };
    try {
      AQuery.ExecSQLText(statement);
    } catch (const driver::DriverError& e) {
      throw driver::DriverError(e.Provider(), detail(e), e.Code(), e.SqlCode(), e.SqlState(),
                                e.AllCodes());
    } catch (const std::exception& e) {
      // Exceptions not derived from std::exception are not caught here and leave unchanged.
      throw Exception(detail(e));
    }
  }
}

}  // namespace zel
