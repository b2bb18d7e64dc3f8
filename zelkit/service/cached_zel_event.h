#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelkit/core/date_time.h"

// One database event held in memory, and the operations on a list of them that the event manager
// uses to read, keep and insert VXEVENT rows.
namespace zel {

class TDataSet;
class TZelQuery;

// One VXEVENT row held in memory. A plain object: the fields are public.
class TCachedZelEvent {
 public:
  using TList = std::vector<std::unique_ptr<TCachedZelEvent>>;

  int EventNumber = 0;
  int EventUserID = 0;
  std::string EventType;
  std::string EventMessage;
  // EventMessage cut at ";" (SplitSemicolon); absent when the event was made without splitting.
  std::unique_ptr<std::vector<std::string>> MessageList;

  // Takes over the values of `source`, with a split message list of its own: a copy of the
  // source's list when it has one, else EventMessage split at ";".
  void CopyFrom(const TCachedZelEvent& source);

  // Empties `AList`, then appends one event (split message) per row of `aSet` from its current
  // row to its end, from the columns EVENT_ID, EVENT_USER_ID, EVENT_TYPE and EVENT_MESSAGE.
  // Raises what reading the fields raises (a missing column, a value that is no number).
  static void CacheEvents(TDataSet& aSet, TList& AList);
  // Removes every event, last first.
  static void ClearEventCache(TList& AList);
  // Appends a new event with these values; its MessageList is the message split at ";" when
  // `ParseMessage` is set, else absent.
  static void AddCachedEvent(TList& AList, int EventNumber, int EventUserID,
                             const std::string& ZelEventType, const std::string& EventMessage,
                             bool ParseMessage);
  // Removes the event at `AnIndex`; nothing when the index is not below the list's count.
  static void RemoveCachedEvent(TList& AList, size_t AnIndex);
  // Inserts every event of `AList`, in list order, into `tableName` through `AQuery`'s
  // ExecSQLText, each stamped with `postedAt` to the whole second:
  //   insert into <table> (EVENT_USER_ID,EVENT_TYPE,EVENT_DATE,EVENT_MESSAGE)
  //   values (<user>,'<type>','<yyyy-mm-dd hh:nn:ss.000>','<message>')
  // Texts are quoted with SQLQuote, so apostrophes inside them are stored intact. Each statement
  // is committed at once unless the query's transaction is active. Does nothing for an empty
  // list. A failing statement raises a new exception with the text
  // <engine's message> + "  Query: " + <statement> + ")": a driver::DriverError with the engine's
  // codes when the engine failed (so a lost connection is still recognisable), else a
  // zel::Exception. Events before the failing one stay inserted.
  static void PostEvents(TZelQuery& AQuery, const TList& AList, const std::string& tableName,
                         TDateTime postedAt);
};

}  // namespace zel
