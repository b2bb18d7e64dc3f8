#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "zelkit/core/date_time.h"
#include "zelkit/core/text.h"
#include "zelkit/service/cached_zel_event.h"

namespace boost::asio {
class io_context;
}

// The database event manager (unit ZelEvtMgr): programs of the product signal each other through
// the VXEVENT table of a client's medical database. The manager posts events and, for handlers
// registered per event type, polls the table on a timer and dispatches new events to them.
//
// Which database: every statement runs on a query made at that moment on localDBConnection(),
// the connection of the client being processed. No query is kept between operations, so an
// event posted while client B is current lands in B's database even when the manager was first
// used for client A, and a connection that has been destroyed is never touched again.
//
// Threads: the manager is used from one thread, the thread that runs its event loop (the
// service's io_context thread), or the thread that created it while no loop is attached. Posting,
// registration, Synchronize and every property run on that thread; the poll timer's handler runs
// there too. Posting alone may also run on the service cycle's workers, each on its own
// localDBConnection, concurrently with each other: FPostMutex guards what posting shares (the
// pending-write list, the time of the last post and its event number); nothing else takes a lock.
//
// Timer: the poll timer lives on a Boost.Asio io_context given with AttachLoop (or the
// constructor). Without a loop, posting and Synchronize work and polling stays off. The host
// detaches the loop (DetachLoop, or destroys the manager) before it destroys the io_context.
namespace zel {

// A handler: (EventNumber, UserID, EventType, the event message split at ";").
using TZelEventMessage = std::vector<std::string>;
template <class T>
using TZelEventMethod = void (T::*)(int EventNumber, int UserID, const std::string& EventType,
                                    const TZelEventMessage& EventMessage);

class TZelEventManager {
 public:
  // Created with polling off, interval 10000 ms, LastEventNumber 0, TableName "VXEVENT".
  // `loop`, when given, is attached as by AttachLoop.
  explicit TZelEventManager(boost::asio::io_context* loop = nullptr);
  // Stops the timer and drops a poll in progress (its queued continuation does nothing).
  // Not to be called from one of the manager's own handlers.
  virtual ~TZelEventManager();
  TZelEventManager(const TZelEventManager&) = delete;
  TZelEventManager& operator=(const TZelEventManager&) = delete;

  // Creates the poll timer on `loop` (disabled). When handlers are already registered, polling
  // is turned on (reading the starting number; its failure raises and leaves polling off).
  // Attaching again first detaches the earlier loop.
  void AttachLoop(boost::asio::io_context& loop);
  // Turns polling off and destroys the timer; polling stays off until a loop is attached again.
  // A poll waiting between two events ends without dispatching further.
  void DetachLoop();
  bool HasLoop() const;

  // ---- Posting --------------------------------------------------------------------------------

  // Inserts one VXEVENT row now through localDBConnection(): the user, the type, the server's
  // current time to the second and the message (see TCachedZelEvent::PostEvents for the
  // statement). The row is committed at once unless a transaction of that connection is active.
  // Raises what GetServerDateTime raises (no connection, server gone), and the exception of
  // PostEvents (message + "  Query: " + statement + ")") when the insert fails; a failed post
  // leaves nothing in the pending-write list. Any thread, on that thread's localDBConnection (the
  // cycle's workers post concurrently).
  void PostZelEvent(const std::string& ZelEventType, const std::string& EventMessage,
                    int EventUserID);
  // PostZelEvent("NULL_EVENT", aMessage, 0).
  void TransmitNullEvent(const std::string& aMessage);
  // Empties the pending-write list.
  void ClearWriteEventCache();
  // Inserts the pending-write list through a new live query on localDBConnection() (stamped
  // with the time of the last post), sets LastPostedEventNumber to the number of its last event
  // when it was not empty, and empties it. Raises as PostEvents; the list is then left as it was.
  void PostWriteEventCache();

  // ---- Registration ---------------------------------------------------------------------------

  // Registers `method` of `object` for events of `ZelEventType` (type names compare without
  // regard to letter case). The same pair may be registered more than once; each registration
  // is one call per event. A null `method` registers the object without an entry point: its
  // events are reported as a developer warning instead of dispatched. The first registration
  // turns polling on (reading the starting number; its failure raises after the registration
  // is recorded). `object` must not be null and must outlive its registration.
  template <class T>
  void RegisterForZelEvent(const std::string& ZelEventType, T* object, TZelEventMethod<T> method) {
    RegisterEntry(ZelEventType, MakeEntry(object, method));
  }
  template <class T>
  void RegisterForZelEvents(const std::vector<std::string>& ZelEventTypes, T* object,
                            TZelEventMethod<T> method) {
    for (const auto& type : ZelEventTypes) RegisterForZelEvent(type, object, method);
  }
  // Removes one registration of exactly this object and method for the type; nothing when there
  // is none. When the type has no registration left it is forgotten, and when no type is left,
  // polling is turned off.
  template <class T>
  void UnregisterForZelEvent(const std::string& ZelEventType, T* object,
                             TZelEventMethod<T> method) {
    UnregisterEntry(ZelEventType, MakeEntry(object, method));
  }
  template <class T>
  void UnregisterForZelEvents(const std::vector<std::string>& ZelEventTypes, T* object,
                              TZelEventMethod<T> method) {
    for (const auto& type : ZelEventTypes) UnregisterForZelEvent(type, object, method);
  }
  // Number of registrations for the type (0 when it has none).
  size_t RegistrationCount(const std::string& ZelEventType) const;

  // ---- Polling --------------------------------------------------------------------------------

  // Forgets the events read and not yet dispatched, then runs one poll at once on the calling
  // thread: every event after LastEventNumber is read and dispatched before it returns. Leaves
  // the polling state as it was. Never raises (failures are handled as in a poll).
  void Synchronize();
  // Polling is on or a poll is in progress.
  bool isRunning() const;
  // After loading settings in bulk: interval 10000 ms, then polling off.
  void Loaded();

  // ---- Properties -----------------------------------------------------------------------------

  const std::string& TableName() const { return FTableName; }
  void SetTableName(const std::string& value) { FTableName = value; }
  uint16_t PollIntervalInMS() const { return FPollInterval; }
  // Takes effect for the next wait; a running timer is restarted with the new interval. An
  // interval of 0 never fires.
  virtual void SetPollIntervalInMS(uint16_t value);
  // The number of the last event dispatched (0: not yet known; turning polling on then reads it).
  int LastEventNumber() const { return FLastEventNumber; }
  void SetLastEventNumber(int value) { FLastEventNumber = value; }
  // The number of the last event of the last non-empty PostWriteEventCache: 0 for events posted
  // with PostZelEvent (their numbers are assigned by the database and not read back).
  int LastPostedEventNumber() const;
  // Keep the last dispatched number in the VXSERVICE row of this executable (ExeFileName), and
  // start from it when polling is turned on.
  bool ShouldTrack() const { return FShouldTrack; }
  void SetShouldTrack(bool value) { FShouldTrack = value; }
  // Report events of objects registered without an entry point at trace level (else as an
  // information line standing in for a message box).
  bool IsService() const { return FIsService; }
  void SetIsService(bool value) { FIsService = value; }
  // While false, only events whose type contains "(SYSTEM)" are dispatched; the others are
  // skipped but still counted as handled. Starts false.
  bool IsUserLoggedIn() const { return GetIsUserLoggedIn(); }
  virtual void SetIsUserLoggedIn(bool value);
  bool Polling() const { return GetPolling(); }
  // Turns the poll timer on or off; nothing without a loop or when the state is already `value`.
  // Turning it on with LastEventNumber 0 first reads the starting number (ShouldTrack:
  // ReadServiceEventNumber; otherwise "select max(EVENT_ID) from VXEVENT", 0 for an empty
  // table); a failure of that read raises and leaves polling off. Turning it off during a poll
  // keeps it off after the poll.
  virtual void SetPolling(bool value);
  // LAST_EVENT_NUM of the VXSERVICE row named ExeFileName(), 0 when there is no such row.
  // Raises database failures.
  virtual int ReadServiceEventNumber();
  // Stores `n` as LAST_EVENT_NUM of the VXSERVICE row named ExeFileName(), inserting the row
  // when missing. Raises database failures.
  virtual void WriteServiceEventNumber(int n);
  virtual bool GetIsUserLoggedIn() const;
  virtual bool GetPolling() const;

  // The time stamp of the last post (the server's clock).
  TDateTime LastPostTime() const;

 private:
  // One registration: the object, its class name for the warning, and the entry point (empty
  // `invoke` when registered without one). `key` tells entry points apart for unregistering.
  struct TEntry {
    void* object = nullptr;
    std::string className;
    std::string key;
    std::function<void(int, int, const std::string&, const TZelEventMessage&)> invoke;
  };
  struct TTimer;

  template <class T>
  static TEntry MakeEntry(T* object, TZelEventMethod<T> method) {
    TEntry entry;
    entry.object = object;
    entry.className = ShortClassName(typeid(T).name());
    if (method != nullptr) {
      entry.key.assign(typeid(T).name());
      char bytes[sizeof(method)];
      std::memcpy(bytes, &method, sizeof(method));
      entry.key.append(bytes, sizeof(bytes));
      entry.invoke = [object, method](int number, int user, const std::string& type,
                                      const TZelEventMessage& message) {
        (object->*method)(number, user, type, message);
      };
    }
    return entry;
  }
  // The unqualified, demangled class name of a type_info name.
  static std::string ShortClassName(const char* mangled);

  void RegisterEntry(const std::string& type, TEntry entry);
  void UnregisterEntry(const std::string& type, const TEntry& entry);
  int ReadStartingNumber();
  void EnableTimer();
  void DisableTimer();
  void ArmTimer();
  // The timer's event: starts a poll unless one is running.
  void Poll();
  // Dispatches pending events until the list is empty, a tracked handler fails, or (outside
  // Synchronize, with a loop) it yields to the loop between two events.
  void ContinuePoll(uint64_t generation);
  void EndPoll();
  void ReadPendingEvents();
  // Dispatches the first pending event. False when a tracked handler failed (the poll ends and
  // the event stays pending) or a nested Synchronize took the poll over.
  bool DispatchFirstEvent(uint64_t generation);

  struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return UpperCase(a) < UpperCase(b);
    }
  };
  // Per event type, its registrations in order.
  std::map<std::string, std::vector<TEntry>, CaseInsensitiveLess> FEventCode;

  bool FIsInPoll = false;
  bool FIsService = false;
  bool FIsInSynchronize = false;
  uint16_t FPollInterval = 10000;
  int FLastEventNumber = 0;
  int FLastPostedEventNumber = 0;  // GUARDED_BY(FPostMutex)
  bool FTimerEnabled = false;      // polling on
  std::unique_ptr<TTimer> FTimer;
  std::string FTableName = "VXEVENT";
  TCachedZelEvent::TList FPendingReadEventList;
  TCachedZelEvent::TList FPendingWriteEventList;  // GUARDED_BY(FPostMutex)
  bool FShouldTrack = false;
  bool FIsUserLoggedIn = false;
  TDateTime FPostTime;  // GUARDED_BY(FPostMutex)
  mutable std::mutex FPostMutex;
  // Bumped whenever a poll is taken over (Synchronize), detached or destroyed: a queued poll
  // continuation or timer completion of an older generation does nothing.
  uint64_t FPollGeneration = 0;
  uint64_t FTimerGeneration = 0;
  // Expires with the manager; queued handlers hold a weak reference to it.
  std::shared_ptr<int> FLife = std::make_shared<int>(0);
};

// The process-wide manager, created on first call (no loop attached). Thread-safe creation; the
// instance itself follows the thread rule above. It lives until the program ends: a host that
// attached its loop detaches it before destroying the io_context.
TZelEventManager& GetEventManager();

}  // namespace zel
