// The tenant list on embedded Firebird as the number of clients grows (1, 10, 100): the time to
// build the list from the master (one password trial per client database) and the time to
// connect and release one client's databases.
//
//   build/bin/tenants_bench [--benchmark_min_time=...]
//
// Each client has a medical, an image and a document database (the same embedded file, opened
// three times); the master is built by scripts/create-db.sh.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_util.h"

namespace {

namespace fs = std::filesystem;
using zel::driver::Value;

// Uses VX_SOURCE_DIR when it is set and non-empty; otherwise takes the directory two levels above
// this source file, where scripts/create-db.sh is looked up.
fs::path SourceDir() {
  if (const char* dir = std::getenv("VX_SOURCE_DIR"); dir && *dir) return dir;
  return fs::path(__FILE__).parent_path().parent_path();
}

// One built zone per client count: the folder that holds master.fdb, client.fdb and the
// configuration file whose path is in `config`.
struct Site {
  fs::path folder;
  std::string config;
};

void Exec(zel::driver::IConnection& c, const std::string& sql, const std::vector<Value>& params) {
  c.Prepare(sql)->Execute(nullptr, params);
}

// Appends RETURNING ID and reads column 0 of the first fetched row, so `sql` must be a single-row
// INSERT into a table with an ID column.
int64_t Insert(zel::driver::IConnection& c, const std::string& sql,
               const std::vector<Value>& params) {
  auto st = c.Prepare(sql + " RETURNING ID");
  st->Execute(nullptr, params);
  st->Fetch();
  return st->Get(0).AsInt64();
}

// Built sites keyed by client count, so each size is set up once per process and both benchmarks
// reuse it; main removes every folder at exit.
std::map<int, Site>& Sites() {
  static std::map<int, Site> sites;
  return sites;
}

// A master with `clients` practices, each with three databases in one embedded client file.
Site& SiteWith(int clients) {
  auto& sites = Sites();
  auto it = sites.find(clients);
  if (it != sites.end()) return it->second;
  Site site;
  // The process id and the client count in the name keep separate runs and separate sizes in
  // folders of their own.
  site.folder = fs::temp_directory_path() /
                ("vx-tenants-bench-" + std::to_string(getpid()) + "-" + std::to_string(clients));
  fs::create_directories(site.folder);
  const std::string master = (site.folder / "master.fdb").string();
  const std::string command = "bash '" + (SourceDir() / "scripts" / "create-db.sh").string() +
                              "' firebird master '" + master + "' --force >/dev/null";
  // A non-zero exit status of the script throws, which ends the benchmark before any timing.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("create-db.sh failed");

  zel::driver::ConnectParams client;
  client.provider = "InterBase";
  client.user = "SYSDBA";
  client.database = (site.folder / "client.fdb").string();
  // The one client file is created empty and closed here; every database row below points at it.
  zel::driver::CreateFirebirdDatabase(client)->Close();

  zel::driver::ConnectParams params = client;
  params.database = master;
  auto conn = zel::driver::OpenConnection(params);
  // The single product row carries the executable's upper-cased name; every customer's entitlement
  // refers to it and to one shared credential whose password is stored encrypted.
  const std::string product = zel::UpperCase(zel::ExeFileName());
  const int64_t productID =
      Insert(*conn, "INSERT INTO PRODUCT (NAME_UPPER) VALUES (?)", {Value::FromText(product)});
  const int64_t credentialID =
      Insert(*conn, "INSERT INTO CREDENTIALS (USERNAME, PWORD) VALUES (?, ?)",
             {Value::FromText("u"), Value::FromText(zel::VXEncryptString("p", true))});
  // For example, 10 clients give CORVANE_IDs 1000 to 1009, 10 entitlements and 30 rows each in
  // DATABASES and CUSTOMER_DATABASE.
  for (int i = 0; i < clients; ++i) {
    const int64_t customerID = Insert(
        *conn,
        "INSERT INTO CUSTOMER (NAME, CORVANE_ID, TIME_OFFSET, IS_DS, RESPECT_DS, ZONE) VALUES "
        "(?, ?, 0, 0, 0, 1)",
        {Value::FromText("Practice " + std::to_string(i)), Value::FromInt64(1000 + i)});
    Exec(*conn, "INSERT INTO ENTITLEMENT (CUSTOMER_ID, PRODUCT_ID, CREDENTIAL_ID) VALUES (?, ?, ?)",
         {Value::FromInt64(customerID), Value::FromInt64(productID),
          Value::FromInt64(credentialID)});
    for (int type : {1, 2, 4}) {  // MEDICAL, IMAGE, DOCUMENT
      const int64_t databaseID =
          Insert(*conn, "INSERT INTO DATABASES (NAME, DB_TYPE) VALUES (?, ?)",
                 {Value::FromText("client.fdb"), Value::FromInt64(type)});
      // PATH is the folder with a trailing slash, and NAME is always client.fdb, so all three
      // types of every client resolve to the same file.
      Exec(*conn,
           "INSERT INTO CUSTOMER_DATABASE (CUSTOMER_ID, DATABASE_ID, PATH, DIALECT, CHARSET, "
           "SERVER_TYPE, SERVER_PORT) VALUES (?, ?, ?, 3, 'UTF8', 1, 0)",
           {Value::FromInt64(customerID), Value::FromInt64(databaseID),
            Value::FromText(site.folder.string() + "/")});
    }
  }
  conn->Close();

  site.config = (site.folder / "vxsetup.ini").string();
  // The master password is written AES-encrypted as hex, and Zone=1 matches the ZONE of every
  // customer inserted above.
  std::ofstream(site.config) << "[IB]\nMasterProvider=InterBase\nNetPathMaster="
                             << site.folder.string() << "/\nMasterDBName=master.fdb\n"
                             << "UsrMaster=SYSDBA\nPwdMaster=" << zel::AESEncryptHex("embedded")
                             << "\nZone=1\n";
  // std::map nodes do not move, so the returned reference stays valid while further sizes are
  // added.
  return sites.emplace(clients, site).first->second;
}

void BuildList(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Site& site = SiteWith(clients);
  // The configuration path must be set before a list is constructed; each iteration builds a fresh
  // list, so the timed work is reading the master and trying every client database.
  zel::SetConfigFilePath(site.config);
  for (auto _ : state) {
    zel::TZelConnectionList list;
    if (list.dbConnections.size() != static_cast<size_t>(clients)) {
      // The break stops the loop right after the skip, so no further iterations are timed.
      state.SkipWithError("wrong number of clients");
      break;
    }
  }
  state.counters["clients"] = clients;
}

void ConnectAndReleaseOneClient(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Site& site = SiteWith(clients);
  zel::SetConfigFilePath(site.config);
  // The list is built once, outside the timing; index is the middle client, e.g. 100 clients give
  // 50 and 1 client gives 0.
  zel::TZelConnectionList list;
  const int index = clients / 2;
  for (auto _ : state) {
    zel::TZelConnection* bundle = list.GetConnectionsForIndex(index);
    if (!bundle->MedicalConnection().Connected()) {
      state.SkipWithError("the medical database did not connect");
      break;
    }
    // Returning the connections to the pool each time means the next iteration connects the same
    // client again.
    list.DisconnectConnectionsToPool(index);
  }
  state.counters["clients"] = clients;
}

// Each Arg is read back as state.range(0), the client count.
BENCHMARK(BuildList)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(ConnectAndReleaseOneClient)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Passing an error_code makes a failed removal leave the folder instead of throwing.
  std::error_code ec;
  for (const auto& [clients, site] : Sites()) fs::remove_all(site.folder, ec);
  return 0;
}
