// DatabasePageBuffers of the site configuration sizes the page cache of the Firebird sessions the
// tenant list opens: the master's and each practice's, embedded or on a server. The engine says
// what a session got in MON$DATABASE.MON$PAGE_BUFFERS: an embedded session has a cache of its own,
// a SuperServer (the test server) one per database that it sizes itself.

#include <gtest/gtest.h>

#include "tests/tenants/tenant_fixture.h"
#include "zelkit/data/zel_connections.h"

namespace vxtest::tenants {
namespace {

using zel::TZelConnectionList;

int64_t PageBuffers(drv::IConnection& session) {
  auto st = session.Prepare("SELECT MON$PAGE_BUFFERS FROM MON$DATABASE");
  st->Execute(nullptr, {});
  if (!st->Fetch()) throw std::runtime_error("MON$DATABASE has no row");
  return st->Get(0).AsInt64();
}

// What a session opened without a buffer count gets from the engine for `db`.
int64_t EnginesOwnChoice(const TestDatabase& db) {
  drv::ConnectParams params = db.params();
  params.pageBuffers = 0;
  return PageBuffers(*drv::OpenConnection(params));
}

class PageBuffersTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
    master_ = std::make_unique<MasterSite>(Engine::Firebird, dir_.path());
    embedded_ = std::make_unique<TestDatabase>(Engine::Firebird);
    // An embedded file checks no password.
    master_->Register(
        Join(Join(PracticeArgs("Embedded", 6001),
                  {"--user", "SYSDBA", "--password", "embedded", "--database", "MEDICAL"}),
             Location(*embedded_)));
  }
  void TearDown() override { zel::SetConfigFilePath(""); }

  // The list the service builds from a configuration whose own section holds `keys`.
  std::unique_ptr<TZelConnectionList> ListWith(const std::string& keys) {
    master_->WriteConfig(1, "[" + std::string(zel::kOwnKeysSection) + "]\n" + keys);
    return std::make_unique<TZelConnectionList>();
  }

  TempDir dir_;
  std::unique_ptr<MasterSite> master_;
  std::unique_ptr<TestDatabase> embedded_;
};

TEST_F(PageBuffersTest, EmbeddedSessionsGetTheConfiguredCache) {
  const int64_t enginesChoice = EnginesOwnChoice(*embedded_);
  ASSERT_NE(enginesChoice, 50) << "the engine's default must differ from ours to tell them apart";
  struct Case {
    std::string keys;
    int64_t expected;
  };
  const Case cases[] = {
      {"", 50},                                    // the default: the engine's least
      {"DatabasePageBuffers=120\n", 120},          // as configured
      {"DatabasePageBuffers=10\n", 50},            // raised to the engine's least, not refused
      {"DatabasePageBuffers=0\n", enginesChoice},  // the engine's own choice
      {"DatabasePageBuffers=lots\n", 50},          // not a number: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "no key" : c.keys);
    auto list = ListWith(c.keys);
    ASSERT_EQ(list->dbConnections.size(), 1u);
    zel::TZel_Connection& medical = list->GetConnectionsForIndex(0)->MedicalConnection();
    ASSERT_TRUE(medical.Connected());
    EXPECT_EQ(PageBuffers(medical.Session()), c.expected) << "practice session";
    list->DisconnectConnectionsToPool(0);
    if (!list->MasterConnection().Connected()) list->MasterConnection().Connect();
    // The engine enlarges a cache a statement finds too small: the master's, after the list's
    // reads, holds at least what was asked and, asked for less, less than the engine's own.
    const int64_t master = PageBuffers(list->MasterConnection().Session());
    EXPECT_GE(master, c.expected) << "master session";
    if (c.expected < enginesChoice) {
      EXPECT_LT(master, enginesChoice) << "master session";
    }
  }
}

TEST_F(PageBuffersTest, ASuperServerKeepsItsOwnCache) {
  if (!FirebirdServer()) GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_* are not set";
  auto served = TestDatabase::OnFirebirdServer();
  DatabaseUser user(*served, "served-pw");
  master_->Register(
      Join(Join(PracticeArgs("Served", 6002),
                {"--user", user.Name(), "--password", user.Password(), "--database", "MEDICAL"}),
           Location(*served)));
  const int64_t serversChoice = EnginesOwnChoice(*served);
  auto list = ListWith("DatabasePageBuffers=120\n");
  ASSERT_EQ(list->dbConnections.size(), 2u);
  for (int index = 0; index < 2; ++index) {
    zel::TZel_Connection& medical = list->GetConnectionsForIndex(index)->MedicalConnection();
    ASSERT_TRUE(medical.Connected());
    // An embedded file is named by its path; a served one as "host/port:path".
    const bool remote = medical.Database().rfind('/', 0) != 0;
    EXPECT_EQ(PageBuffers(medical.Session()), remote ? serversChoice : 120) << medical.Database();
    list->DisconnectConnectionsToPool(index);
  }
}

}  // namespace
}  // namespace vxtest::tenants
