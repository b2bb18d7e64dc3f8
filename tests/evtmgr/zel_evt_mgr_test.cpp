// The database event manager on real VXEVENT tables (made from the practice schema) of both
// engines: posting, the current client's database, registration, polling on a real io_context.

#include "zelkit/service/zel_evt_mgr.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/schema_database.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using driver::Value;
using vxtest::Engine;
using vxtest::TestDatabase;

// The practice schema's event tables (VXEVENT, and VXSERVICE that remembers the last event seen).
void CreateEventTables(TestDatabase& db) {
  // Builds only the two event tables from the practice schema, so each test starts with an empty
  // VXEVENT and no VXSERVICE row; SetUp calls it for the fixture database, and the multi-client
  // test calls it again for a second one.
  vxtest::BuildSchema(db.connection(), db.engine(), vxtest::Schema::Practice,
                      {.tables = {"VXEVENT", "VXSERVICE"}});
}

// Another program posting an event: a row inserted on the fixture's own connection.
int InsertEvent(TestDatabase& db, const std::string& type, const std::string& message,
                int user = 1) {
  // EVENT_DATE is left out of the insert, which is why EventRows maps a null date to a default
  // TDateTime.
  db.Exec("insert into VXEVENT (EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE) values (?, ?, ?)",
          {Value::FromInt64(user), Value::FromText(type), Value::FromText(message)});
  // The new event's number is taken as the highest EVENT_ID right after the insert, so it relies
  // on ids increasing and on no other writer inserting in between; the order checks in the tests
  // rest on the same increasing ids.
  return db.Query("select max(EVENT_ID) from VXEVENT")[0][0].AsInteger();
}

// One VXEVENT row as EventRows reads it back, with the fields in the column order of its select.
struct TEventRow {
  int id = 0;
  int user = 0;
  std::string type;
  TDateTime date;
  std::string message;
};

// Every VXEVENT row, read on the fixture's own connection (so only committed rows are seen).
std::vector<TEventRow> EventRows(TestDatabase& db) {
  std::vector<TEventRow> rows;
  // Ordering by EVENT_ID makes the vector follow posting order, which Messages and the tests'
  // rows[0], rows[1] and back() checks depend on.
  for (const auto& r : db.Query("select EVENT_ID, EVENT_USER_ID, EVENT_TYPE, EVENT_DATE, "
                                "EVENT_MESSAGE from VXEVENT order by EVENT_ID")) {
    // Rows inserted directly by a test carry no date.
    rows.push_back({r[0].AsInteger(), r[1].AsInteger(), r[2].AsString(),
                    r[3].IsNull() ? TDateTime() : r[3].AsDateTime(), r[4].AsString()});
  }
  return rows;
}

// Only the message column, in EVENT_ID order, so a test can check everything that landed in a
// database with one vector comparison.
std::vector<std::string> Messages(TestDatabase& db) {
  std::vector<std::string> messages;
  for (const auto& row : EventRows(db)) messages.push_back(row.message);
  return messages;
}

// LAST_EVENT_NUM of this executable's VXSERVICE row; -1 when there is no row.
int StoredEventNumber(TestDatabase& db) {
  // Keyed by ExeFileName(), the same key the tests use when they seed or update the row, so it
  // reads the one row a tracking manager in this process works with.
  const auto rows = db.Query("select LAST_EVENT_NUM from VXSERVICE where SERVICE_NAME = ?",
                             {Value::FromText(ExeFileName())});
  // Returning -1 keeps "no row" apart from a stored number of 0.
  return rows.empty() ? -1 : rows[0][0].AsInteger();
}

// Cuts a time down to the start of its second, because EVENT_DATE is compared only to the second.
TDateTime WholeSeconds(TDateTime t) {
  const int64_t ms = t.TotalMilliseconds();
  // For example, 43205730 ms becomes 43205730 - 730 = 43205000 ms.
  return TDateTime::FromTotalMilliseconds(ms - ms % 1000);
}

// Records what the manager hands to it.
struct TRecorder {
  // One dispatch as the handler saw it; message holds the parts the manager split out, e.g.
  // "PATNO=1;X=2" arrives as {"PATNO=1", "X=2"} in the dispatch test.
  struct Call {
    int number;
    int user;
    std::string type;
    std::vector<std::string> message;
  };
  std::vector<Call> calls;
  // Runs after a call was recorded (may raise to make the handler fail).
  std::function<void(const Call&)> then;

  // The call is recorded before `then` runs, so a throwing `then` still leaves the attempt in
  // `calls`; the failure tests count attempts this way.
  void OnEvent(int number, int user, const std::string& type, const TZelEventMessage& message) {
    calls.push_back({number, user, type, message});
    if (then) then(calls.back());
  }
  // Has OnEvent's signature but is never registered; it is used to show that unregistering needs
  // the exact object-and-method pair.
  void Other(int, int, const std::string&, const TZelEventMessage&) {}

  // Event numbers in dispatch order, for comparing with the numbers InsertEvent returned.
  std::vector<int> Numbers() const {
    std::vector<int> numbers;
    for (const auto& c : calls) numbers.push_back(c.number);
    return numbers;
  }
};

// Runs the loop until `done` holds. The limit only keeps a broken test from hanging.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    // Each pass runs at most one handler or waits 50 ms, so `done` is checked after every handler
    // rather than only when the loop drains.
    io.run_one_for(50ms);
    // run_one_for leaves the context stopped once it runs out of work, and later runs would return
    // at once without the restart.
    if (io.stopped()) io.restart();
  }
  // Returns done() rather than true, so the caller's ASSERT reports a timeout instead of passing.
  return done();
}

class EventManagerTest : public vxtest::DatabaseTest {
 protected:
  // The order matters: the tables exist before conn_ is configured from the fixture database and
  // connected, and only then becomes the local connection that managers post and poll through; a
  // skipped engine returns before any of it.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    CreateEventTables(db());
    db().ApplyTo(conn_);
    conn_.Connect();
    SetLocalDBConnection(&conn_);
  }
  void TearDown() override {
    // The local connection is cleared before conn_ is closed, so the global pointer never refers
    // to a closed connection that is about to be destroyed with the fixture.
    SetLocalDBConnection(nullptr);
    conn_.Disconnect();
    DatabaseTest::TearDown();
  }

  // Ends the session of conn_ from the fixture's own connection, as a server restart or a
  // network failure would.
  void KillManagerSession() {
    auto query = CreateQuery(false);
    // Firebird gives the session id through current_connection and the other engine through
    // connection_id(); it is read as text so it can be spliced into the statement below.
    query->SetSQL(engine() == Engine::Firebird ? "select current_connection from rdb$database"
                                               : "select connection_id()");
    query->Open();
    const std::string id = query->Fields(0).AsString();
    query->Close();
    // Firebird ends an attachment when its mon$attachments row is deleted, and the other engine
    // ends it with kill; both are sent on db(), not on the session being ended.
    db().Exec(engine() == Engine::Firebird
                  ? "delete from mon$attachments where mon$attachment_id = " + id
                  : "kill " + id);
  }

  // The connection the managers use, current as the local connection from SetUp until TearDown.
  TZel_Connection conn_;
};

TEST_P(EventManagerTest, PostInsertsOneCommittedRowStampedWithTheServerClock) {
  TZelEventManager manager;
  // `before` is cut to whole seconds so the check below still holds if the post time has whole
  // seconds only: a server clock at 10:00:00.400 gives 10:00:00.000.
  const TDateTime before = WholeSeconds(GetServerDateTime());
  manager.PostZelEvent("CHECKLIST_CHANGED", "PATNO=1234", 7);
  const TDateTime after = GetServerDateTime();

  // Read on another connection: the row is committed.
  auto rows = EventRows(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].id, 0) << "the database assigns the number";
  EXPECT_EQ(rows[0].user, 7);
  EXPECT_EQ(rows[0].type, "CHECKLIST_CHANGED");
  EXPECT_EQ(rows[0].message, "PATNO=1234");
  EXPECT_LE(before, manager.LastPostTime());
  EXPECT_LE(manager.LastPostTime(), after);
  EXPECT_EQ(rows[0].date.TotalMilliseconds(),
            WholeSeconds(manager.LastPostTime()).TotalMilliseconds())
      << "the server's time, to the second";
  // The post is expected to leave LastPostedEventNumber at 0 even though the database assigned the
  // row a number.
  EXPECT_EQ(manager.LastPostedEventNumber(), 0);

  // A null event is stored with type NULL_EVENT, user 0 and the given text.
  manager.TransmitNullEvent("ping");
  rows = EventRows(db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(rows[1].id, rows[0].id);
  EXPECT_EQ(rows[1].type, "NULL_EVENT");
  EXPECT_EQ(rows[1].user, 0);
  EXPECT_EQ(rows[1].message, "ping");
}

TEST_P(EventManagerTest, MessagesAreStoredAsGiven) {
  // These cover quotes, semicolons, an empty string, backslashes and non-ASCII text; each must
  // come back exactly, semicolons included, even though dispatch later splits on them.
  const std::vector<std::string> messages = {"O'Brien said 'hi'", "a;b;;c;", "",
                                             "back\\slash and \"quotes\"", "Zoë – ünïcode ✓"};
  TZelEventManager manager;
  for (const auto& message : messages) manager.PostZelEvent("CHECKLIST_CHANGED", message, 1);
  EXPECT_EQ(Messages(db()), messages);
}

// Clients are processed in turn with localDBConnection pointing at each one's database: an
// event belongs to the client current when it was posted, even after the first client's
// connection is gone.
TEST_P(EventManagerTest, EachPostLandsInTheCurrentClientsDatabase) {
  // A second database of the same engine, with its own event tables, plays client B.
  TestDatabase other(engine());
  CreateEventTables(other);
  // Client A lives on the heap so its connection can be destroyed partway through.
  auto clientA = std::make_unique<TZel_Connection>();
  db().ApplyTo(*clientA);
  clientA->Connect();
  TZel_Connection clientB;
  other.ApplyTo(clientB);
  clientB.Connect();

  // The process-wide manager posts through whatever connection is local at the moment of each
  // call.
  TZelEventManager& manager = GetEventManager();
  SetLocalDBConnection(clientA.get());
  manager.PostZelEvent("CHECKLIST_CHANGED", "A-1", 1);
  SetLocalDBConnection(&clientB);
  manager.PostZelEvent("CHECKLIST_CHANGED", "B-1", 2);
  SetLocalDBConnection(clientA.get());
  manager.PostZelEvent("CHECKLIST_CHANGED", "A-2", 3);
  // The first client's connection is released (the client list rebuilt) before B's next event.
  SetLocalDBConnection(&clientB);
  // A's connection is gone before B-2 is posted, so that post must reach B without touching A.
  clientA.reset();
  manager.PostZelEvent("CHECKLIST_CHANGED", "B-2", 4);

  EXPECT_EQ(Messages(db()), (std::vector<std::string>{"A-1", "A-2"}));
  EXPECT_EQ(Messages(other), (std::vector<std::string>{"B-1", "B-2"}));
  // conn_ is made local again before B is closed, so TearDown and later tests find the fixture's
  // connection.
  SetLocalDBConnection(&conn_);
  clientB.Disconnect();
}

TEST_P(EventManagerTest, SynchronizeDispatchesNewEventsInOrderToEveryRegisteredHandler) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  // Without a logged-in user only system events would be handed out; see the test without a user.
  manager.SetIsUserLoggedIn(true);
  TRecorder first, second;
  manager.RegisterForZelEvents({"CHECKLIST_CHANGED", "SCHEDULE_CONFIRM"}, &first,
                               &TRecorder::OnEvent);
  // A lower-case type registers under the same entry as the upper-case one.
  manager.RegisterForZelEvent("checklist_changed", &second, &TRecorder::OnEvent);
  EXPECT_EQ(manager.RegistrationCount("CHECKLIST_CHANGED"), 2u) << "types ignore letter case";

  const int e1 = InsertEvent(db(), "CHECKLIST_CHANGED", "PATNO=1;X=2", 11);
  // This type has no handler; it is skipped, but the number still moves past it.
  const int e2 = InsertEvent(db(), "UNREGISTERED", "x", 12);
  const int e3 = InsertEvent(db(), "SCHEDULE_CONFIRM", "UNIQKEY=5", 13);
  const int e4 = InsertEvent(db(), "CHECKLIST_CHANGED", "", 14);
  (void)e2;
  // The test expects Synchronize to read the events after LastEventNumber and hand each one, in id
  // order, to every handler registered for its type.
  manager.Synchronize();

  ASSERT_EQ(first.Numbers(), (std::vector<int>{e1, e3, e4}));
  EXPECT_EQ(first.calls[0].user, 11);
  EXPECT_EQ(first.calls[0].type, "CHECKLIST_CHANGED");
  EXPECT_EQ(first.calls[0].message, (std::vector<std::string>{"PATNO=1", "X=2"}));
  EXPECT_EQ(first.calls[1].type, "SCHEDULE_CONFIRM");
  EXPECT_EQ(first.calls[1].message, (std::vector<std::string>{"UNIQKEY=5"}));
  // An empty message yields no parts at all, not one empty part.
  EXPECT_TRUE(first.calls[2].message.empty());
  EXPECT_EQ(second.Numbers(), (std::vector<int>{e1, e4}));
  EXPECT_EQ(manager.LastEventNumber(), e4);

  // Only what is new is dispatched next time.
  manager.Synchronize();
  // The second Synchronize finds nothing after e4, so no handler is called again.
  EXPECT_EQ(first.calls.size(), 3u);
  const int e5 = InsertEvent(db(), "CHECKLIST_CHANGED", "PATNO=9", 15);
  manager.Synchronize();
  EXPECT_EQ(first.Numbers(), (std::vector<int>{e1, e3, e4, e5}));
  EXPECT_EQ(manager.LastEventNumber(), e5);
}

TEST_P(EventManagerTest, PollingStartsAfterTheNewestEventAtRegistration) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  manager.SetIsUserLoggedIn(true);
  TRecorder recorder;

  // Empty table: starts from 0 and gets the first event inserted afterwards.
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  EXPECT_TRUE(manager.Polling());
  EXPECT_EQ(manager.LastEventNumber(), 0);
  const int first = InsertEvent(db(), "CHECKLIST_CHANGED", "first");
  manager.Synchronize();
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{first}));

  // Events posted while nobody listened are not replayed.
  manager.UnregisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  EXPECT_FALSE(manager.Polling());
  InsertEvent(db(), "CHECKLIST_CHANGED", "missed");
  const int newest = InsertEvent(db(), "CHECKLIST_CHANGED", "missed too");
  // The number is reset to 0 so that re-registering must itself move the start to the newest id;
  // the check below fails if registration kept the old number instead.
  manager.SetLastEventNumber(0);
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  EXPECT_EQ(manager.LastEventNumber(), newest);
  manager.Synchronize();
  // Neither missed event reaches the handler after re-registration.
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{first}));
}

TEST_P(EventManagerTest, TimerPollsOnTheLoopAndLetsOtherWorkRunBetweenEvents) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  // A 10 ms interval keeps the timer-driven tests quick.
  manager.SetPollIntervalInMS(10);
  manager.SetIsUserLoggedIn(true);
  TRecorder recorder;
  std::vector<std::string> order;
  // After the first event, work is posted to the loop; if one handler dispatched all three events,
  // it would run only after event 3 and order[1] would not be "other work".
  recorder.then = [&](const TRecorder::Call& call) {
    order.push_back("event " + std::to_string(call.number));
    if (recorder.calls.size() == 1) {
      boost::asio::post(io, [&] { order.push_back("other work"); });
    }
  };
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  const int e1 = InsertEvent(db(), "CHECKLIST_CHANGED", "1");
  const int e2 = InsertEvent(db(), "CHECKLIST_CHANGED", "2");
  const int e3 = InsertEvent(db(), "CHECKLIST_CHANGED", "3");

  // Here only the timer drives polling; Synchronize is never called.
  ASSERT_TRUE(RunUntil(io, [&] { return recorder.calls.size() == 3; }));
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{e1, e2, e3}));
  EXPECT_EQ(order[1], "other work") << "the loop ran other work between two events";
  EXPECT_EQ(manager.LastEventNumber(), e3);
  EXPECT_TRUE(manager.Polling());

  // The timer keeps polling: a later event arrives too.
  const int e4 = InsertEvent(db(), "CHECKLIST_CHANGED", "4");
  ASSERT_TRUE(RunUntil(io, [&] { return recorder.calls.size() == 4; }));
  EXPECT_EQ(recorder.calls.back().number, e4);
}

// A poll hands one event per loop turn; detaching or destroying the manager between two turns
// drops the rest of that poll without touching it again.
TEST_P(EventManagerTest, DetachingOrDestroyingBetweenTwoEventsEndsThePollSafely) {
  boost::asio::io_context io;
  auto manager = std::make_unique<TZelEventManager>(&io);
  manager->SetPollIntervalInMS(10);
  manager->SetIsUserLoggedIn(true);
  TRecorder recorder;
  manager->RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  const int e1 = InsertEvent(db(), "CHECKLIST_CHANGED", "1");
  const int e2 = InsertEvent(db(), "CHECKLIST_CHANGED", "2");
  const int e3 = InsertEvent(db(), "CHECKLIST_CHANGED", "3");

  // Stops after exactly one event, with e2 and e3 still pending in the same poll.
  ASSERT_TRUE(RunUntil(io, [&] { return recorder.calls.size() == 1; }));
  EXPECT_TRUE(manager->isRunning());
  // The loop is detached while the poll still has work queued; restart and poll then run whatever
  // is queued, and it must not dispatch e2.
  manager->DetachLoop();
  io.restart();
  io.poll();
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{e1}));
  EXPECT_FALSE(manager->isRunning());
  // LastEventNumber stayed at e1, so Synchronize picks up e2 and e3 and nothing is lost.
  manager->Synchronize();
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{e1, e2, e3})) << "nothing lost";

  manager->AttachLoop(io);
  EXPECT_TRUE(manager->Polling());
  const int e4 = InsertEvent(db(), "CHECKLIST_CHANGED", "4");
  // A fifth event makes the next poll hold two events; the run stops after e4 and the manager is
  // destroyed with e5 still pending.
  InsertEvent(db(), "CHECKLIST_CHANGED", "5");
  ASSERT_TRUE(RunUntil(io, [&] { return recorder.calls.size() == 4; }));
  manager.reset();
  io.restart();
  // Handlers still queued after destruction run here and must neither call into the destroyed
  // manager nor dispatch e5.
  io.poll();
  EXPECT_EQ(recorder.calls.back().number, e4);
  EXPECT_EQ(recorder.calls.size(), 4u);
}

TEST_P(EventManagerTest, WithoutAUserOnlySystemEventsAreDispatchedButAllAreCounted) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  TRecorder recorder;
  // The test treats REFRESH(SYSTEM) as a system event, which is dispatched even with no logged-in
  // user.
  manager.RegisterForZelEvents({"CHECKLIST_CHANGED", "REFRESH(SYSTEM)"}, &recorder,
                               &TRecorder::OnEvent);
  EXPECT_FALSE(manager.IsUserLoggedIn());
  InsertEvent(db(), "CHECKLIST_CHANGED", "skipped");
  const int system = InsertEvent(db(), "REFRESH(SYSTEM)", "");
  const int last = InsertEvent(db(), "CHECKLIST_CHANGED", "skipped too");
  manager.Synchronize();
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{system}));
  // LastEventNumber moves past skipped events too, so they are never delivered later.
  EXPECT_EQ(manager.LastEventNumber(), last);

  manager.SetIsUserLoggedIn(true);
  manager.Synchronize();
  EXPECT_EQ(recorder.calls.size(), 1u) << "skipped events count as handled";
}

TEST_P(EventManagerTest, UntrackedHandlerFailureIsIgnoredAndTheOthersStillRun) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  manager.SetIsUserLoggedIn(true);
  TRecorder failing, recorder;
  // This handler throws on every call, each time after recording it.
  failing.then = [](const TRecorder::Call&) { throw std::runtime_error("handler failed"); };
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &failing, &TRecorder::OnEvent);
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  const int e1 = InsertEvent(db(), "CHECKLIST_CHANGED", "1");
  const int e2 = InsertEvent(db(), "CHECKLIST_CHANGED", "2");
  manager.Synchronize();
  // Both events reached the throwing handler, so the first failure did not stop the poll.
  EXPECT_EQ(failing.Numbers(), (std::vector<int>{e1, e2}));
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{e1, e2}));
  EXPECT_EQ(manager.LastEventNumber(), e2);
  // The manager never calls SetShouldTrack, so it is expected to leave VXSERVICE unwritten.
  EXPECT_EQ(StoredEventNumber(db()), -1) << "untracked: VXSERVICE is not written";
}

TEST_P(EventManagerTest, TrackedProgressIsKeptInTheServiceRow) {
  // This event is inserted before any manager exists; a tracking manager with no row starts from 0
  // and still dispatches it, unlike the untracked registration that starts after the newest event.
  const int old = InsertEvent(db(), "CHECKLIST_CHANGED", "before the row");
  boost::asio::io_context io;
  TRecorder recorder;
  {
    // No row yet: starts from 0 (every event) and creates the row at the first dispatch.
    TZelEventManager manager(&io);
    manager.SetShouldTrack(true);
    manager.SetIsUserLoggedIn(true);
    manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
    EXPECT_EQ(manager.LastEventNumber(), 0);
    manager.Synchronize();
    EXPECT_EQ(recorder.Numbers(), (std::vector<int>{old}));
    EXPECT_EQ(StoredEventNumber(db()), old);
  }
  // A new manager (a restart) starts from the stored number, and updates the row.
  InsertEvent(db(), "CHECKLIST_CHANGED", "x");
  const int stored = InsertEvent(db(), "CHECKLIST_CHANGED", "y");
  // Marks "x" and "y" as already handled, so the restarted manager must skip them.
  db().Exec("update VXSERVICE set LAST_EVENT_NUM = ? where SERVICE_NAME = ?",
            {Value::FromInt64(stored), Value::FromText(ExeFileName())});
  const int next = InsertEvent(db(), "CHECKLIST_CHANGED", "z");
  TZelEventManager manager(&io);
  manager.SetShouldTrack(true);
  manager.SetIsUserLoggedIn(true);
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  EXPECT_EQ(manager.LastEventNumber(), stored);
  manager.Synchronize();
  // The recorder is shared by both managers: `old` came from the first and `next` from the second.
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{old, next}));
  EXPECT_EQ(StoredEventNumber(db()), next);
  // The second manager updated the existing row instead of inserting another one.
  EXPECT_EQ(db().Query("select count(*) from VXSERVICE")[0][0].AsInteger(), 1);
}

TEST_P(EventManagerTest, TrackedHandlerFailureEndsThePollAndTheEventComesAgain) {
  const int start = InsertEvent(db(), "CHECKLIST_CHANGED", "handled earlier");
  // Seeds the row at `start`, so only e1 and e2 are new.
  db().Exec("insert into VXSERVICE (SERVICE_NAME, LAST_EVENT_NUM) values (?, ?)",
            {Value::FromText(ExeFileName()), Value::FromInt64(start)});
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  manager.SetPollIntervalInMS(10);
  manager.SetShouldTrack(true);
  manager.SetIsUserLoggedIn(true);
  TRecorder recorder;
  bool failedOnce = false;
  // Only the first call throws, after it has been recorded, so e1 appears twice: the failed
  // attempt and the retry on the next poll.
  recorder.then = [&](const TRecorder::Call&) {
    if (!failedOnce) {
      failedOnce = true;
      throw std::runtime_error("handler failed");
    }
  };
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  const int e1 = InsertEvent(db(), "CHECKLIST_CHANGED", "1");
  const int e2 = InsertEvent(db(), "CHECKLIST_CHANGED", "2");

  ASSERT_TRUE(RunUntil(io, [&] { return recorder.calls.size() == 3; }));
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{e1, e1, e2}));
  EXPECT_EQ(manager.LastEventNumber(), e2);
  // The stored number reaches e2 only after the retry succeeded.
  EXPECT_EQ(StoredEventNumber(db()), e2);
}

TEST_P(EventManagerTest, RegistrationTurnsPollingOnAndTheLastUnregistrationOff) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  TRecorder a, b;
  EXPECT_FALSE(manager.Polling());
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &a, &TRecorder::OnEvent);
  EXPECT_TRUE(manager.Polling());
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &b, &TRecorder::OnEvent);

  // A pair that was never registered changes nothing, even where object and method exist apart.
  manager.UnregisterForZelEvent("CHECKLIST_CHANGED", &a, &TRecorder::Other);
  manager.UnregisterForZelEvent("SCHEDULE_CONFIRM", &a, &TRecorder::OnEvent);
  EXPECT_EQ(manager.RegistrationCount("CHECKLIST_CHANGED"), 2u);

  manager.UnregisterForZelEvent("CHECKLIST_CHANGED", &a, &TRecorder::OnEvent);
  // `b` is still registered, so polling stays on.
  EXPECT_TRUE(manager.Polling());
  manager.SetIsUserLoggedIn(true);
  const int e1 = InsertEvent(db(), "CHECKLIST_CHANGED", "1");
  manager.Synchronize();
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(b.Numbers(), (std::vector<int>{e1}));

  // The list form with a single type removes the last registration.
  manager.UnregisterForZelEvents({"CHECKLIST_CHANGED"}, &b, &TRecorder::OnEvent);
  EXPECT_FALSE(manager.Polling());
  EXPECT_FALSE(manager.isRunning());
  EXPECT_EQ(manager.RegistrationCount("CHECKLIST_CHANGED"), 0u);
}

TEST_P(EventManagerTest, PollingTurnedOffDuringAPollStaysOff) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  manager.SetPollIntervalInMS(10);
  manager.SetIsUserLoggedIn(true);
  TRecorder recorder;
  recorder.then = [&](const TRecorder::Call&) {
    // The handler removes its own registration during the first event, which is also the last
    // registration.
    manager.UnregisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  };
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  InsertEvent(db(), "CHECKLIST_CHANGED", "1");
  InsertEvent(db(), "CHECKLIST_CHANGED", "2");

  // With no timer armed and nothing queued the loop runs out of work and returns.
  io.run_for(30s);
  EXPECT_TRUE(io.stopped()) << "the timer was armed again";
  // The second event is not dispatched after the handler unregistered itself.
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_FALSE(manager.Polling());
  EXPECT_FALSE(manager.isRunning());
}

TEST_P(EventManagerTest, ObjectWithoutEntryPointIsReportedAsADeveloperWarning) {
  // Collects the log output produced while this scope is alive.
  capture::TLogCaptureScope capture;
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  manager.SetIsUserLoggedIn(true);
  TRecorder recorder;
  // A default-constructed TZelEventMethod has no method assigned.
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, TZelEventMethod<TRecorder>{});
  const std::string warning = "Developer Warning: Could not process event CHECKLIST_CHANGED, #";
  const std::string tail = ".  Event handler for object of class TRecorder was not assigned.";

  // Each pass posts a fresh event; service mode is expected to log the warning at TRACE level and
  // desktop mode at INFO level, with the event number between the two parts of the text.
  for (const bool isService : {true, false}) {
    SCOPED_TRACE(isService ? "service" : "desktop");
    manager.SetIsService(isService);
    const int number = InsertEvent(db(), "CHECKLIST_CHANGED", "x");
    manager.Synchronize();
    EXPECT_TRUE(
        capture.Log().Has(isService ? "TRACE" : "INFO", warning + std::to_string(number) + tail));
    // The event still counts as handled despite the warning.
    EXPECT_EQ(manager.LastEventNumber(), number);
  }
}

TEST_P(EventManagerTest, ProcessWideManagerPostsWithoutALoopAndPollsOnceOneIsAttached) {
  TZelEventManager& manager = GetEventManager();
  EXPECT_EQ(&manager, &GetEventManager());
  TRecorder recorder;
  // The destructor returns the shared manager to its starting state (no registration, no loop,
  // number 0), so other tests that use GetEventManager are not affected.
  struct Cleanup {
    TZelEventManager& m;
    TRecorder& r;
    ~Cleanup() {
      m.UnregisterForZelEvent("CHECKLIST_CHANGED", &r, &TRecorder::OnEvent);
      m.DetachLoop();
      m.SetLastEventNumber(0);
    }
  } cleanup{manager, recorder};

  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  // With no loop attached, registering does not start polling.
  EXPECT_FALSE(manager.Polling()) << "no loop, no polling";
  EXPECT_FALSE(manager.isRunning());
  manager.PostZelEvent("CHECKLIST_CHANGED", "PATNO=5", 3);
  EXPECT_EQ(Messages(db()), (std::vector<std::string>{"PATNO=5"}));

  boost::asio::io_context io;
  manager.AttachLoop(io);
  EXPECT_TRUE(manager.Polling()) << "registered handlers start polling on the attached loop";
  // Attaching the loop moves the start to the newest id, the PATNO=5 row just posted.
  EXPECT_EQ(manager.LastEventNumber(), EventRows(db()).back().id);
  manager.DetachLoop();
  EXPECT_FALSE(manager.Polling());
}

TEST_P(EventManagerTest, FailedPostIsReportedWithTheStatementAndTheLoopGoesOn) {
  boost::asio::io_context io;
  TZelEventManager manager(&io);
  manager.SetPollIntervalInMS(10);
  manager.SetIsUserLoggedIn(true);
  TRecorder recorder;
  manager.RegisterForZelEvent("CHECKLIST_CHANGED", &recorder, &TRecorder::OnEvent);
  // The wrong table name breaks both posting and polling until it is set back.
  manager.SetTableName("NO_SUCH_TABLE");

  // The post fails inside a handler of the loop; the caller gets the failure.
  std::string message;
  bool engineError = false;
  // The post runs inside a loop handler; catching the error there lets the loop keep running.
  boost::asio::post(io, [&] {
    try {
      manager.PostZelEvent("CHECKLIST_CHANGED", "PATNO=1", 7);
    } catch (const driver::DriverError& e) {
      engineError = e.Code() != 0;
      message = e.what();
    }
  });
  // Meanwhile polls fail to read the missing table; later the table name is put right and an
  // event arrives.
  boost::asio::steady_timer later(io, 100ms);
  int arrived = 0;
  later.async_wait([&](const boost::system::error_code&) {
    manager.SetTableName("VXEVENT");
    arrived = InsertEvent(db(), "CHECKLIST_CHANGED", "after the failures");
  });

  ASSERT_TRUE(RunUntil(io, [&] { return !recorder.calls.empty(); }));
  EXPECT_EQ(recorder.Numbers(), (std::vector<int>{arrived}));
  EXPECT_TRUE(engineError);
  // The error text must end with the statement as it was sent, with the values inline and the date
  // built from LastPostTime to the second.
  const std::string query =
      "  Query: insert into NO_SUCH_TABLE (EVENT_USER_ID,EVENT_TYPE,EVENT_DATE,EVENT_MESSAGE) "
      "values (7,'CHECKLIST_CHANGED'," +
      SQLDateTimeFromText(FormatDateTime("mm/dd/yyyy hh:nn:ss", manager.LastPostTime())) +
      ",'PATNO=1'))";
  ASSERT_GT(message.size(), query.size());
  EXPECT_EQ(message.substr(message.size() - query.size()), query) << message;

  // Nothing was left behind to be posted later.
  manager.PostWriteEventCache();
  EXPECT_EQ(Messages(db()), (std::vector<std::string>{"after the failures"}));
}

TEST_P(EventManagerTest, PostOnALostConnectionRaisesALostConnectionError) {
  TZelEventManager manager;
  // This first post succeeds, so the session is known to work before it is ended.
  manager.PostZelEvent("CHECKLIST_CHANGED", "before", 1);
  KillManagerSession();
  try {
    manager.PostZelEvent("CHECKLIST_CHANGED", "lost", 1);
    ADD_FAILURE() << "the post succeeded on a killed session";
  } catch (const driver::DriverError& e) {
    // The error must be reported as a lost connection, not as some other driver error.
    EXPECT_TRUE(e.IsConnectionLost()) << e.what();
  }
  // Reconnected, the next post works and nothing of the failed one comes along.
  conn_.Disconnect();
  conn_.Connect();
  manager.PostZelEvent("CHECKLIST_CHANGED", "after", 1);
  EXPECT_EQ(Messages(db()), (std::vector<std::string>{"before", "after"}));
}

// Runs every test once for each engine from AllEngines, with names from EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, EventManagerTest, vxtest::AllEngines(), vxtest::EngineParamName);

}  // namespace
}  // namespace zel
