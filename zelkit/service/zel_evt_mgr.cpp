#include "zelkit/service/zel_evt_mgr.h"

#include <cxxabi.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>

#include "zelkit/core/exception.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

struct TZelEventManager::TTimer {
  explicit TTimer(boost::asio::io_context& context) : loop(context), timer(context) {}
  boost::asio::io_context& loop;
  boost::asio::steady_timer timer;
};

TZelEventManager::TZelEventManager(boost::asio::io_context* loop) {
  if (loop != nullptr) AttachLoop(*loop);
}

TZelEventManager::~TZelEventManager() {
  ++FPollGeneration;
  DisableTimer();
  FTimer.reset();
  FEventCode.clear();
  TCachedZelEvent::ClearEventCache(FPendingReadEventList);
  TCachedZelEvent::ClearEventCache(FPendingWriteEventList);
}

void TZelEventManager::AttachLoop(boost::asio::io_context& loop) {
  if (FTimer) DetachLoop();
  FTimer = std::make_unique<TTimer>(loop);
  if (!FEventCode.empty()) SetPolling(true);
}

void TZelEventManager::DetachLoop() {
  DisableTimer();
  if (FIsInPoll) {
    // A poll waiting on the old loop between two events is dropped; what it had not dispatched
    // stays pending for the next poll.
    ++FPollGeneration;
    FIsInPoll = false;
  }
  FTimer.reset();
}

bool TZelEventManager::HasLoop() const { return FTimer != nullptr; }

// ---- Posting ------------------------------------------------------------------------------------

void TZelEventManager::PostZelEvent(const std::string& ZelEventType,
                                    const std::string& EventMessage, int EventUserID) {
  // The statements run outside the lock on the calling worker's own connection: one practice's
  // slow database never holds back another worker's post.
  const TDateTime postTime = GetServerDateTime();
  {
    std::lock_guard lock(FPostMutex);
    FPostTime = postTime;
    TCachedZelEvent::ClearEventCache(FPendingWriteEventList);
  }
  TCachedZelEvent::TList events;
  TCachedZelEvent::AddCachedEvent(events, 0, EventUserID, ZelEventType, EventMessage, false);
  auto query = CreateQuery(true);
  TCachedZelEvent::PostEvents(*query, events, FTableName, postTime);
  std::lock_guard lock(FPostMutex);
  FLastPostedEventNumber = events.back()->EventNumber;
}

void TZelEventManager::TransmitNullEvent(const std::string& aMessage) {
  PostZelEvent("NULL_EVENT", aMessage, 0);
}

void TZelEventManager::ClearWriteEventCache() {
  std::lock_guard lock(FPostMutex);
  TCachedZelEvent::ClearEventCache(FPendingWriteEventList);
}

void TZelEventManager::PostWriteEventCache() {
  std::lock_guard lock(FPostMutex);
  // A new query on the current client's connection at every post: a query kept from an earlier
  // post would still point at the client (and connection) it was made for.
  auto query = CreateQuery(true);
  TCachedZelEvent::PostEvents(*query, FPendingWriteEventList, FTableName, FPostTime);
  if (!FPendingWriteEventList.empty()) {
    FLastPostedEventNumber = FPendingWriteEventList.back()->EventNumber;
  }
  TCachedZelEvent::ClearEventCache(FPendingWriteEventList);
}

TDateTime TZelEventManager::LastPostTime() const {
  std::lock_guard lock(FPostMutex);
  return FPostTime;
}

int TZelEventManager::LastPostedEventNumber() const {
  std::lock_guard lock(FPostMutex);
  return FLastPostedEventNumber;
}

// ---- Registration -------------------------------------------------------------------------------

std::string TZelEventManager::ShortClassName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const size_t templateStart = name.find('<');
  const size_t separator = name.rfind("::", templateStart);
  if (separator != std::string::npos) name.erase(0, separator + 2);
  return name;
}

void TZelEventManager::RegisterEntry(const std::string& type, TEntry entry) {
  if (entry.object == nullptr) {
    throw Exception("RegisterForZelEvent: no object given for event type " + type);
  }
  FEventCode[type].push_back(std::move(entry));
  if (!GetPolling()) SetPolling(true);
}

void TZelEventManager::UnregisterEntry(const std::string& type, const TEntry& entry) {
  auto it = FEventCode.find(type);
  if (it == FEventCode.end()) return;
  auto& entries = it->second;
  // Object and entry point are removed as one pair, so that an entry point is never left
  // beside another object's registration.
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    if (e->object == entry.object && e->key == entry.key) {
      entries.erase(e);
      break;
    }
  }
  if (!entries.empty()) return;
  FEventCode.erase(it);
  if (FEventCode.empty()) SetPolling(false);
}

size_t TZelEventManager::RegistrationCount(const std::string& ZelEventType) const {
  auto it = FEventCode.find(ZelEventType);
  return it == FEventCode.end() ? 0 : it->second.size();
}

// ---- Properties ---------------------------------------------------------------------------------

void TZelEventManager::SetIsUserLoggedIn(bool value) { FIsUserLoggedIn = value; }
bool TZelEventManager::GetIsUserLoggedIn() const { return FIsUserLoggedIn; }
bool TZelEventManager::GetPolling() const { return FTimer != nullptr && FTimerEnabled; }

void TZelEventManager::SetPolling(bool value) {
  if (!FTimer || GetPolling() == value) return;
  if (value) {
    if (FLastEventNumber == 0) FLastEventNumber = ReadStartingNumber();
    EnableTimer();
  } else {
    DisableTimer();
  }
}

void TZelEventManager::SetPollIntervalInMS(uint16_t value) {
  const bool wasRunning = GetPolling();
  if (wasRunning) DisableTimer();
  FPollInterval = value;
  if (wasRunning) EnableTimer();
}

int TZelEventManager::ReadStartingNumber() {
  if (FShouldTrack) return ReadServiceEventNumber();
  auto query = CreateQuery(false);
  query->SetSQL("select max(EVENT_ID) from VXEVENT");
  query->Open();
  const int number = query->Fields(0).AsInteger();  // NULL for an empty table reads as 0
  query->Close();
  return number;
}

int TZelEventManager::ReadServiceEventNumber() {
  auto query = CreateQuery(false);
  query->SetSQL("select LAST_EVENT_NUM from vxservice where SERVICE_NAME =" +
                SQLQuote(ExeFileName()));
  query->Open();
  const int number = query->IsEmpty() ? 0 : query->Fields(0).AsInteger();
  query->Close();
  return number;
}

void TZelEventManager::WriteServiceEventNumber(int n) {
  auto query = CreateQuery(true);
  query->SetSQL("select SERVICE_NAME, LAST_EVENT_NUM from vxservice where SERVICE_NAME =" +
                SQLQuote(ExeFileName()));
  // The row is found again by its unique name: the key column is not selected.
  query->SetKeyFields("SERVICE_NAME");
  query->Open();
  if (query->IsEmpty()) {
    query->Append();
    query->FieldByName("SERVICE_NAME").SetAsString(ExeFileName());
  } else {
    query->Edit();
  }
  query->FieldByName("LAST_EVENT_NUM").SetAsInteger(n);
  query->Post();
  query->Close();
}

void TZelEventManager::Loaded() {
  SetPollIntervalInMS(10000);
  SetPolling(false);
}

// ---- Timer --------------------------------------------------------------------------------------

void TZelEventManager::EnableTimer() {
  FTimerEnabled = true;
  ArmTimer();
}

void TZelEventManager::DisableTimer() {
  FTimerEnabled = false;
  ++FTimerGeneration;
  if (FTimer) FTimer->timer.cancel();
}

void TZelEventManager::ArmTimer() {
  // A running poll arms the timer itself when it ends; an interval of 0 never fires.
  if (!FTimer || !FTimerEnabled || FIsInPoll || FPollInterval == 0) return;
  const uint64_t generation = ++FTimerGeneration;
  FTimer->timer.expires_after(std::chrono::milliseconds(FPollInterval));
  std::weak_ptr<int> life = FLife;
  FTimer->timer.async_wait([this, life, generation](const boost::system::error_code& error) {
    // A completion already queued when the timer was cancelled, re-armed or destroyed is stale.
    if (life.expired() || error || generation != FTimerGeneration) return;
    Poll();
  });
}

// ---- Polling ------------------------------------------------------------------------------------

bool TZelEventManager::isRunning() const { return GetPolling() || FIsInPoll; }

void TZelEventManager::Synchronize() {
  TCachedZelEvent::ClearEventCache(FPendingReadEventList);
  FIsInSynchronize = true;
  // Takes over a poll in progress: its queued continuation (or the loop of the handler that
  // called this) finds the generation changed and stops.
  FIsInPoll = false;
  try {
    Poll();
  } catch (...) {
    FIsInSynchronize = false;
    throw;
  }
  FIsInSynchronize = false;
}

void TZelEventManager::Poll() {
  if (FIsInPoll) return;
  FIsInPoll = true;
  const uint64_t generation = ++FPollGeneration;
  if (FPendingReadEventList.empty()) ReadPendingEvents();
  ContinuePoll(generation);
}

void TZelEventManager::ContinuePoll(uint64_t generation) {
  try {
    while (!FPendingReadEventList.empty()) {
      if (!DispatchFirstEvent(generation)) {
        if (generation == FPollGeneration) EndPoll();
        return;
      }
      if (!FIsInSynchronize && FTimer && !FPendingReadEventList.empty()) {
        // Lets the loop run its other work between two events.
        std::weak_ptr<int> life = FLife;
        boost::asio::post(FTimer->loop, [this, life, generation] {
          if (life.expired() || generation != FPollGeneration) return;
          ContinuePoll(generation);
        });
        return;
      }
    }
  } catch (...) {
    if (generation == FPollGeneration) EndPoll();
    throw;
  }
  EndPoll();
}

void TZelEventManager::EndPoll() {
  FIsInPoll = false;
  ArmTimer();
}

void TZelEventManager::ReadPendingEvents() {
  try {
    auto query = CreateQuery(false);
    query->SetSQL("select EVENT_ID, EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE from " + FTableName +
                  " where (EVENT_ID >=" + std::to_string(FLastEventNumber + 1) + ")");
    query->AddSQL(" order by EVENT_ID");
    query->Open();
    TCachedZelEvent::CacheEvents(*query, FPendingReadEventList);
    query->Close();
  } catch (...) {
    // A failed read is ignored: the next poll reads again with new queries. Toolkit and driver
    // exceptions have logged themselves where they were raised.
  }
}

bool TZelEventManager::DispatchFirstEvent(uint64_t generation) {
  TCachedZelEvent event;
  event.CopyFrom(*FPendingReadEventList.front());
  const bool dispatch =
      GetIsUserLoggedIn() || event.EventType.find("(SYSTEM)") != std::string::npos;
  if (dispatch) {
    for (size_t i = 0;; ++i) {
      // Looked up again at each position: a handler may register or unregister.
      auto it = FEventCode.find(event.EventType);
      if (it == FEventCode.end() || i >= it->second.size()) break;
      const TEntry entry = it->second[i];
      if (!entry.invoke) {
        const std::string text = "Developer Warning: Could not process event " + event.EventType +
                                 ", #" + std::to_string(event.EventNumber) + "." +
                                 "  Event handler for object of class " + entry.className +
                                 " was not assigned.";
        if (FIsService) {
          ZelLogFile().WriteTrace(text);
        } else {
          ZelLogFile().WriteInfo(text);
        }
        continue;
      }
      try {
        entry.invoke(event.EventNumber, event.EventUserID, event.EventType, *event.MessageList);
        if (generation != FPollGeneration) return false;
        if (FShouldTrack) WriteServiceEventNumber(event.EventNumber);
      } catch (...) {
        if (generation != FPollGeneration) return false;
        // Tracked: the event stays pending and is dispatched again at the next poll. Untracked:
        // a handler's failure is ignored and the other handlers still run.
        if (FShouldTrack) return false;
      }
    }
  }
  FLastEventNumber = event.EventNumber;
  TCachedZelEvent::RemoveCachedEvent(FPendingReadEventList, 0);
  return true;
}

TZelEventManager& GetEventManager() {
  static TZelEventManager manager;
  return manager;
}

}  // namespace zel
