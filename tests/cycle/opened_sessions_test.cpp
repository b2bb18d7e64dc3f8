// Which of a practice's databases a visit opens: the medical one always, the image, document and
// log databases only when a step uses them. The sessions are counted by the database server
// itself (MON$ATTACHMENTS on the Firebird server, the process list on MariaDB). The practice's
// four databases live on the engine's test server, the master on embedded Firebird; the steps are
// the program's own engine, one of them also storing a document when a test asks it to.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/cycle/forwarding_engine.h"
#include "tests/service/service_fixture.h"
#include "tests/support/schema_database.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/documents/zel_document_repository.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::TestDatabase;
using vxtest::service::PracticeDatabase;
using vxtest::service::Site;
using vxtest::tenants::Args;
using vxtest::tenants::Join;

// The program's engine; its dispatch step first runs `beforeDispatch` when one is set.
class TDispatchHookEngine : public vxtest::cycle::TForwardingEngine {
 public:
  using TForwardingEngine::TForwardingEngine;

  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop, int32_t vxId) override {
    return std::make_unique<TExchanger>(*this, Inner().CreateExchanger(std::move(stop), vxId));
  }

  std::function<void()> beforeDispatch;

 private:
  class TExchanger : public vxtest::cycle::TForwardingExchanger {
   public:
    TExchanger(TDispatchHookEngine& engine, std::unique_ptr<IClientExchanger> exchanger)
        : TForwardingExchanger(std::move(exchanger)), engine_(engine) {}
    void DispatchUnsentMessages(const std::string& purpose) override {
      if (engine_.beforeDispatch) engine_.beforeDispatch();
      Inner().DispatchUnsentMessages(purpose);
    }

   private:
    TDispatchHookEngine& engine_;
  };
};

// The sessions other than the asking one that the server holds open on `db`.
int SessionsOn(const TestDatabase& db) {
  auto admin = db.Connect();
  const bool firebird = db.engine() == Engine::Firebird;
  auto st = admin->Prepare(
      firebird ? "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
                 "MON$ATTACHMENT_ID <> CURRENT_CONNECTION"
               : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND "
                 "ID <> CONNECTION_ID()");
  std::vector<zel::driver::Value> params;
  if (!firebird) params.push_back(zel::driver::Value::FromText(db.params().database));
  st->Execute(nullptr, params);
  st->Fetch();
  return static_cast<int>(st->Get(0).AsInt64());
}

class OpenedSessionsTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    for (Engine engine : {Engine::Firebird, GetParam()}) {
      if (std::string why = vxtest::Unavailable(engine); !why.empty()) GTEST_SKIP() << why;
    }
    if (GetParam() == Engine::Firebird) {
      server_ = vxtest::FirebirdServer();
      if (!server_) GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_* are not set";
    }
    site_ = std::make_unique<Site>(Engine::Firebird, dir_.path());
    medical_ = std::make_unique<PracticeDatabase>(
        GetParam(), server_ ? fs::path(server_->dataFolder) : dir_.path(),
        vxtest::tenants::Unique("medical"), server_);
    for (auto* db : {&image_, &documents_, &log_}) *db = NewDatabase();
    vxtest::BuildSchema(*documents_->Connect(), GetParam(), vxtest::Schema::Practice,
                        {.tables = {"DOCUMENT_REPO"}});
    for (const TestDatabase* db : {image_.get(), documents_.get(), log_.get()}) {
      ownSessions_[db] = SessionsOn(*db);
    }
    loop_.Start();
  }
  void TearDown() override {
    if (service_) vxtest::service::StopService(*service_);
    service_.reset();
    loop_.Stop();
    site_.reset();
    if (medical_ && server_) {
      // A file of the shared server's data folder: dropped through the server.
      zel::driver::ConnectParams p = vxtest::ServerParams(Engine::Firebird, *server_);
      p.database = medical_->Target();
      medical_.reset();
      zel::driver::DropFirebirdDatabase(p);
    }
  }

  std::unique_ptr<TestDatabase> NewDatabase() const {
    return GetParam() == Engine::Firebird ? TestDatabase::OnFirebirdServer()
                                          : std::make_unique<TestDatabase>(Engine::MariaDB);
  }
  // Registers the practice with its medical database and `others` (kind, location).
  void Register(const std::vector<std::pair<std::string, Args>>& others) {
    Args args = Join({"--name", "Practice", "--corvane-id", "1001", "--zone", "1", "--product",
                      vxtest::tenants::ThisProduct()},
                     medical_->Registration());
    for (const auto& [kind, location] : others)
      args = Join(Join(args, {"--database", kind}), location);
    site_->Master().Register(args);
  }
  void RegisterAll() {
    Register({{"IMAGE", vxtest::tenants::Location(*image_)},
              {"DOCUMENT", vxtest::tenants::Location(*documents_)},
              {"LOG", vxtest::tenants::Location(*log_)}});
  }
  void Start() {
    service_ = std::make_unique<TVXMsgService>(loop_, engine_);
    service_->SetTicksDrivenExternally(true);
    vxtest::service::StartNow(*service_);
    ASSERT_TRUE(service_->ServiceStarted());
  }
  void Tick() {
    loop_.Invoke([this] { service_->ProcessForClients(); });
  }
  void Stop() {
    vxtest::service::StopService(*service_);
    service_.reset();
  }
  // The sessions the server holds open on `db` beyond those the test itself keeps there.
  int ServiceSessionsOn(const TestDatabase& db) { return SessionsOn(db) - ownSessions_.at(&db); }
  // The sessions the service's pool holds, lent or idle.
  size_t PooledSessions() {
    size_t sessions = 0;
    loop_.Invoke([&] {
      const auto& pool = service_->connectionList->ConnectionPool();
      sessions = pool->IdleCount() + pool->LentCount();
    });
    return sessions;
  }

  vxtest::TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::optional<vxtest::ServerSettings> server_;  // the Firebird test server
  std::unique_ptr<Site> site_;
  std::unique_ptr<PracticeDatabase> medical_;
  std::unique_ptr<TestDatabase> image_, documents_, log_;
  std::map<const TestDatabase*, int> ownSessions_;
  std::shared_ptr<TDispatchHookEngine> engine_ =
      std::make_shared<TDispatchHookEngine>(ExchangerMessagingEngine());
  zel::TEventLoop loop_;
  std::unique_ptr<TVXMsgService> service_;
};

// Ticks 0 to 3 run every step of the program at least once (tick 0 runs them all); the practice's
// medical session stays pooled between visits, and nothing ever opened the other three.
TEST_P(OpenedSessionsTest, VisitsWhoseStepsDoNotUseADatabaseNeverOpenIt) {
  RegisterAll();
  Start();
  for (int tick = 0; tick < 4; ++tick) Tick();
  EXPECT_EQ(capture_.Log().CountStartingWith("INFO", "Tick "), 4);
  EXPECT_EQ(ServiceSessionsOn(*image_), 0);
  EXPECT_EQ(ServiceSessionsOn(*documents_), 0);
  EXPECT_EQ(ServiceSessionsOn(*log_), 0);
  EXPECT_EQ(PooledSessions(), 1u);
  EXPECT_FALSE(capture_.Log().AnyContains("Connect Error"));
}

// A step that stores a document opens the document database at that moment, through the pool:
// the session stays pooled after the visit and the next visit's step gets it again. A document
// database that cannot be opened fails only the step that needs it, with the lines the list
// writes for a database it cannot connect; the practice is still served.
TEST_P(OpenedSessionsTest, AStepThatStoresADocumentOpensTheDocumentDatabase) {
  const struct {
    const char* name;
    bool reachable;
  } cases[] = {{"reachable", true}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.reset();  // its configuration file stops being the one read before the next is made
    site_ = std::make_unique<Site>(Engine::Firebird, dir_.path() / c.name);
    capture_.Log().Clear();
    Args missing = GetParam() == Engine::Firebird
                       ? Args{"--server-type", "1",
                              "--server",      server_->host + "/" + std::to_string(server_->port),
                              "--path",        server_->dataFolder + "/",
                              "--db-name",     "missing-docs.fdb"}
                       : Args{"--server-type", "2",
                              "--server",      image_->params().server,
                              "--port",        std::to_string(image_->params().port),
                              "--db-name",     "missing_docs_" + vxtest::tenants::Unique("x")};
    Register({{"IMAGE", vxtest::tenants::Location(*image_)},
              {"DOCUMENT", c.reachable ? vxtest::tenants::Location(*documents_) : missing},
              {"LOG", vxtest::tenants::Location(*log_)}});
    int stored = 0;
    engine_->beforeDispatch = [&] {
      zel::TZelDocument::SaveText("text", "note-" + std::to_string(stored) + ".txt", "TXT", "",
                                  "NONE", false);
      ++stored;
    };
    Start();
    for (int tick = 0; tick < 4; ++tick) Tick();  // the dispatch step runs on ticks 0 and 3
    const int documentSessions = ServiceSessionsOn(*documents_);
    const size_t pooled = PooledSessions();
    Stop();

    const auto& log = capture_.Log();
    const int failures = log.CountStartingWith("ERROR", "Failed to process Unsent Messages: ");
    const int connectErrors = log.CountStartingWith(
        "TRACE", "TZelConnectionList.GetConnectionsForIndex: conDocs.Connect Error");
    EXPECT_EQ(log.CountStartingWith(
                  "DEBUG", "TZelConnectionList.GetConnectionsForIndex.conDocs: Medical Properties"),
              connectErrors);
    EXPECT_EQ(ServiceSessionsOn(*image_), 0);
    EXPECT_EQ(ServiceSessionsOn(*log_), 0);
    EXPECT_EQ(log.CountStartingWith("DEBUG", "Connected To: "), 4);  // every visit went on
    if (c.reachable) {
      EXPECT_EQ(stored, 2);
      EXPECT_EQ(failures, 0);
      EXPECT_EQ(connectErrors, 0);
      EXPECT_EQ(documentSessions, 1);  // kept by the pool for the next visit
      EXPECT_EQ(pooled, 2u);
      auto docs = documents_->Connect();
      auto st = docs->Prepare("SELECT COUNT(*) FROM DOCUMENT_REPO");
      st->Execute(nullptr, {});
      st->Fetch();
      EXPECT_EQ(st->Get(0).AsInt64(), 2);
    } else {
      EXPECT_EQ(stored, 0);
      EXPECT_EQ(failures, 2);
      EXPECT_EQ(connectErrors, 2);  // once per visit that needed it
      EXPECT_EQ(pooled, 1u);
      // The step's failure is the database's refusal, not a repository without connection.
      for (const std::string& text : log.Texts("ERROR")) {
        EXPECT_EQ(text.find("has no connection"), std::string::npos) << text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OpenedSessionsTest,
                         testing::Values(Engine::Firebird, Engine::MariaDB),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vx
