// The message cycle's idle tick over N practices (1, 10, 100, 1,000) through the real service
// (TVXMsgService::ProcessForClients on its event loop, the tenant list and its connection pool),
// on embedded Firebird and on MariaDB, against its floor: the same statements, recorded from the
// tick itself, run as bare driver calls on connections that stay open, each prepared once. Then
// the peak memory (RSS) after 1,000 and after 10,000 ticks over 100 practices; and the peak memory
// per practice of the service over N embedded practices against the sessions its visits hold (the
// medical one) held bare.
//
//   tick_bench [--sizes=1,10,100,1000] [--engines=firebird,mariadb] [--rss-ticks=1000,10000]
//              [--rss-practices=100,1000] [--page-buffers=N]
//
// --page-buffers writes DatabasePageBuffers=N into the service's configuration for every figure
// (and gives the bare sessions of the memory floor as many); without it the default applies.
//
// Every practice has a database of its own for its medical, image, document and log connections:
// on Firebird a copy of one practice file per practice; on MariaDB one practice schema that each
// practice reaches as a user of its own (so each practice still holds sessions of its own). The
// master is an embedded Firebird file. MariaDB needs the VX_TEST_MYSQL_* variables of
// scripts/test-servers.sh; the servers' FIREBIRD and FIREBIRD_LOCK are used for embedded files.
// Output lines start with "FIGURE" (what | value | floor | ratio), read by bench/run.sh.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tools/tenant/registration.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/service/event_loop.h"

namespace {

namespace fs = std::filesystem;
namespace drv = zel::driver;
using Clock = std::chrono::steady_clock;

fs::path SourceDir() {
  if (const char* dir = std::getenv("VX_SOURCE_DIR"); dir && *dir) return dir;
  return fs::path(__FILE__).parent_path().parent_path();
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void Exec(drv::IConnection& c, const std::string& sql) { c.Prepare(sql)->Execute(nullptr, {}); }

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A line of /proc/self/status in MB ("VmRSS:" now, "VmHWM:" the peak since ResetPeakRss).
double StatusMb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  throw std::runtime_error("no " + key + " in /proc/self/status");
}

// Starts VmHWM afresh from the current RSS (Linux 4.0 and later), so that one process can measure
// the peaks of several phases.
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  if (StatusMb("VmHWM:") > StatusMb("VmRSS:") * 1.5 + 16) {
    throw std::runtime_error("the peak RSS cannot be reset (/proc/self/clear_refs)");
  }
}

// --- statements recorded from the tick ---------------------------------------------------------

struct Recorded {
  size_t session;  // index into Recorder::params
  std::string sql;
  std::vector<drv::Value> values;
};

struct Recorder {
  bool on = false;
  std::vector<drv::ConnectParams> params;  // one per session opened
  std::vector<Recorded> calls;
};

Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

class RecordingStatement final : public drv::IStatement {
 public:
  RecordingStatement(std::unique_ptr<drv::IStatement> inner, size_t session)
      : inner_(std::move(inner)), session_(session) {}
  const std::string& Sql() const override { return inner_->Sql(); }
  int ParamCount() const override { return inner_->ParamCount(); }
  void SetKept() override { inner_->SetKept(); }
  void Execute(drv::ITransaction* tx, const std::vector<drv::Value>& params) override {
    if (TheRecorder().on) TheRecorder().calls.push_back({session_, inner_->Sql(), params});
    inner_->Execute(tx, params);
  }
  const std::vector<drv::ColumnInfo>& Columns() const override { return inner_->Columns(); }
  bool Fetch() override { return inner_->Fetch(); }
  const drv::Value& Get(size_t index) const override { return inner_->Get(index); }
  void CloseCursor() override { inner_->CloseCursor(); }
  int64_t AffectedRows() const override { return inner_->AffectedRows(); }
  int64_t LastInsertId() const override { return inner_->LastInsertId(); }

 private:
  std::unique_ptr<drv::IStatement> inner_;
  size_t session_;
};

class RecordingConnection final : public drv::IConnection {
 public:
  RecordingConnection(std::unique_ptr<drv::IConnection> inner, size_t session)
      : inner_(std::move(inner)), session_(session) {}
  const std::string& ProviderName() const override { return inner_->ProviderName(); }
  std::unique_ptr<drv::ITransaction> Begin(drv::Isolation isolation, bool readOnly) override {
    return inner_->Begin(isolation, readOnly);
  }
  std::unique_ptr<drv::IStatement> Prepare(const std::string& sql) override {
    return std::make_unique<RecordingStatement>(inner_->Prepare(sql), session_);
  }
  bool IsAlive() override { return inner_->IsAlive(); }
  int EndTransactions() override { return inner_->EndTransactions(); }
  int EndCallerTransactions() override { return inner_->EndCallerTransactions(); }
  void Close() override { inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }

 private:
  std::unique_ptr<drv::IConnection> inner_;
  size_t session_;
};

std::unique_ptr<drv::IConnection> OpenRecording(const drv::ConnectParams& params) {
  auto inner = drv::OpenConnection(params);
  Recorder& recorder = TheRecorder();
  recorder.params.push_back(params);
  return std::make_unique<RecordingConnection>(std::move(inner), recorder.params.size() - 1);
}

// The recorded statements as bare driver calls: one open connection per recorded session,
// each statement prepared once, every row fetched. Returns the mean time of one pass.
double FloorSeconds(const std::vector<Recorded>& calls, int passes) {
  std::map<size_t, std::unique_ptr<drv::IConnection>> sessions;
  std::map<std::pair<size_t, std::string>, std::unique_ptr<drv::IStatement>> statements;
  for (const auto& call : calls) {
    auto& session = sessions[call.session];
    if (!session) session = drv::OpenConnection(TheRecorder().params[call.session]);
    auto& statement = statements[{call.session, call.sql}];
    if (!statement) {
      statement = session->Prepare(call.sql);
      statement->SetKept();  // the bare driver's cheapest way to run a statement over and over
    }
  }
  const auto pass = [&] {
    for (const auto& call : calls) {
      auto& statement = statements[{call.session, call.sql}];
      statement->Execute(nullptr, call.values);
      while (statement->Fetch()) {
      }
    }
  };
  pass();  // warm
  const auto start = Clock::now();
  for (int i = 0; i < passes; ++i) pass();
  return std::chrono::duration<double>(Clock::now() - start).count() / passes;
}

// --- the site ----------------------------------------------------------------------------------

class Site {
 public:
  Site() : folder_(fs::temp_directory_path() / ("vx-tick-bench-" + std::to_string(getpid()))) {
    fs::create_directories(folder_);
    master_.SetProviderName("InterBase");
    master_.SetDatabase((folder_ / "master.fdb").string());
    master_.SetUsername("SYSDBA");
    Run("bash '" + (SourceDir() / "scripts" / "create-db.sh").string() + "' firebird master '" +
        master_.Database() + "' --force >/dev/null");
  }
  ~Site() {
    master_.Disconnect();
    for (const auto& user : mariaUsers_) {
      try {
        Exec(*mariaAdmin_, "DROP USER '" + user + "'@'127.0.0.1'");
      } catch (const std::exception&) {
      }
    }
    if (mariaAdmin_) {
      try {
        Exec(*mariaAdmin_, "DROP DATABASE IF EXISTS " + mariaDb_);
        Exec(*mariaAdmin_, "SET GLOBAL max_connections = " + std::to_string(mariaMaxBefore_));
        Exec(*mariaAdmin_,
             "SET GLOBAL max_prepared_stmt_count = " + std::to_string(mariaPreparedBefore_));
      } catch (const std::exception&) {
      }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Registers `count` practices in `zone` (databases made on first use) and returns the path of
  // a configuration file naming the master and the zone, with `ownKeys` in the service's section.
  std::string Zone(const std::string& engine, int zone, int count,
                   const std::string& ownKeys = {}) {
    for (int i = 0; i < count; ++i) {
      vxtenant::Practice p;
      p.name = "Practice " + std::to_string(zone) + "-" + std::to_string(i);
      p.corvaneID = zone * 10000 + i;
      p.zone = zone;
      p.product = zel::UpperCase(zel::ExeFileName());
      // Four kinds, all in one database.
      for (const char* kind : {"MEDICAL", "IMAGE", "DOCUMENT", "LOG"}) {
        vxtenant::Database d;
        d.kind = kind;
        if (engine == "firebird") {
          d.path = folder_.string() + "/";
          d.name = FirebirdPractice(i);
        } else {
          d.serverType = 2;
          d.server = std::getenv("VX_TEST_MYSQL_HOST");
          d.port = std::atoi(std::getenv("VX_TEST_MYSQL_PORT"));
          d.name = MariaPractice();
        }
        p.databases.push_back(d);
      }
      p.credentials.user = engine == "firebird" ? "SYSDBA" : MariaUser(i);
      p.credentials.password = engine == "firebird" ? "embedded" : "pw-" + std::to_string(i);
      vxtenant::RegisterPractice(master_, p);
    }
    const std::string config = (folder_ / ("vxsetup-" + std::to_string(zone) + ".ini")).string();
    std::ofstream(config) << "[IB]\nMasterProvider=InterBase\nNetPathMaster=" << folder_.string()
                          << "/\nMasterDBName=master.fdb\nUsrMaster=SYSDBA\nPwdMaster="
                          << zel::AESEncryptHex("embedded") << "\nZone=" << zone << "\n["
                          << zel::kOwnKeysSection << "]\n"
                          << ownKeys;
    master_.Disconnect();
    return config;
  }

  // The sessions an idle visit holds of a practice's four database kinds: the medical one (the
  // others open only for a step that uses them).
  static constexpr int kSessionsPerVisit = 1;

  // A bare session's settings for practice `i`'s embedded database.
  drv::ConnectParams FirebirdPracticeParams(int i, int pageBuffers) {
    drv::ConnectParams p;
    p.provider = std::string(drv::kProviderInterBase);
    p.database = (folder_ / FirebirdPractice(i)).string();
    p.user = "SYSDBA";
    p.pageBuffers = pageBuffers;
    return p;
  }

 private:
  std::string FirebirdPractice(int i) {
    const fs::path templateFile = folder_ / "practice-template.fdb";
    if (!fs::exists(templateFile)) {
      Run("bash '" + (SourceDir() / "scripts" / "create-db.sh").string() + "' firebird practice '" +
          templateFile.string() + "' --force >/dev/null");
    }
    const std::string name = "practice-" + std::to_string(i) + ".fdb";
    if (!fs::exists(folder_ / name)) fs::copy_file(templateFile, folder_ / name);
    return name;
  }
  drv::IConnection& MariaAdmin() {
    if (!mariaAdmin_) {
      drv::ConnectParams p;
      p.provider = "MySQL";
      p.server = std::getenv("VX_TEST_MYSQL_HOST");
      p.port = std::atoi(std::getenv("VX_TEST_MYSQL_PORT"));
      p.user = std::getenv("VX_TEST_MYSQL_USER");
      p.password = std::getenv("VX_TEST_MYSQL_PASSWORD");
      mariaAdmin_ = drv::OpenConnection(p);
      auto st = mariaAdmin_->Prepare("SELECT @@GLOBAL.max_connections");
      st->Execute(nullptr, {});
      st->Fetch();
      mariaMaxBefore_ = st->Get(0).AsInt64();
      // Up to four sessions per practice may stay open, and the floor opens as many again:
      // 1,000 practices need at most 8,000 of them.
      Exec(*mariaAdmin_, "SET GLOBAL max_connections = 9000");
      // Each practice's medical session keeps about ten statements prepared, and the floor's
      // sessions as many again: 1,000 practices pass the server's default of 16,382.
      auto prepared = mariaAdmin_->Prepare("SELECT @@GLOBAL.max_prepared_stmt_count");
      prepared->Execute(nullptr, {});
      prepared->Fetch();
      mariaPreparedBefore_ = prepared->Get(0).AsInt64();
      prepared.reset();
      Exec(*mariaAdmin_, "SET GLOBAL max_prepared_stmt_count = 100000");
    }
    return *mariaAdmin_;
  }
  std::string MariaPractice() {
    if (mariaDb_.empty()) {
      mariaDb_ = "vx_tick_bench_" + std::to_string(getpid());
      const std::string command =
          "bash '" + (SourceDir() / "scripts" / "create-db.sh").string() + "' mariadb practice " +
          mariaDb_ + " --force --host " + std::getenv("VX_TEST_MYSQL_HOST") + " --port " +
          std::getenv("VX_TEST_MYSQL_PORT") + " --user " + std::getenv("VX_TEST_MYSQL_USER") +
          " --password " + std::getenv("VX_TEST_MYSQL_PASSWORD") + " >/dev/null";
      Run(command);
      MariaAdmin();
    }
    return mariaDb_;
  }
  std::string MariaUser(int i) {
    const std::string user = "vxtick" + std::to_string(getpid()) + "_" + std::to_string(i);
    if (std::find(mariaUsers_.begin(), mariaUsers_.end(), user) == mariaUsers_.end()) {
      Exec(MariaAdmin(),
           "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw-" + std::to_string(i) + "'");
      Exec(MariaAdmin(), "GRANT ALL ON " + mariaDb_ + ".* TO '" + user + "'@'127.0.0.1'");
      mariaUsers_.push_back(user);
    }
    return user;
  }

  fs::path folder_;
  zel::TZel_Connection master_;
  std::unique_ptr<drv::IConnection> mariaAdmin_;
  int64_t mariaMaxBefore_ = 200;
  int64_t mariaPreparedBefore_ = 16382;
  std::string mariaDb_;
  std::vector<std::string> mariaUsers_;
};

// --- the service -------------------------------------------------------------------------------

class Service {
 public:
  explicit Service(const std::string& config) {
    // As with --config: the service host then keeps this file instead of its own folder's.
    zel::SetConfigFilePath(config);
    zel::SetConfigFileFromCommandLine(true);
    loop_.Start();
    service_ = std::make_unique<vx::TVXMsgService>(loop_, vx::ExchangerMessagingEngine());
    service_->SetTicksDrivenExternally(true);
    service_->SetDelayStartOverride(0);
    std::async(std::launch::async, [&] {
      bool started = true;
      service_->ServiceStart(started);
    }).get();
    if (!service_->ServiceStarted()) throw std::runtime_error("the service did not start");
  }
  ~Service() {
    std::async(std::launch::async, [&] {
      bool stopped = false;
      service_->ServiceStop(stopped);
    }).get();
    service_.reset();
    loop_.Stop();
  }
  void Tick() {
    loop_.Invoke([this] { service_->ProcessForClients(); });
  }
  zel::TZelConnectionList& List() { return *service_->connectionList; }

 private:
  zel::TEventLoop loop_;
  std::unique_ptr<vx::TVXMsgService> service_;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return fallback;
}

// The tick over `count` practices against its floor.
void TickFigure(Site& site, const std::string& engine, int zone, int count,
                const std::string& ownKeys) {
  Service service(site.Zone(engine, zone, count, ownKeys));
  if (static_cast<int>(service.List().dbConnections.size()) != count) {
    throw std::runtime_error("the list holds " +
                             std::to_string(service.List().dbConnections.size()) + " practices");
  }
  // Every session from here on is opened through the recorder. After the warm ticks, the
  // statements of every timed tick are recorded: the cycle runs its steps at cadences (the
  // dispatch every few ticks, the reports less often), so the floor is the same mix of ticks.
  // Three warm ticks: a practice's connections take their pooled sessions back in turn (each
  // connection may get another's), and each session prepares its kept statements on first use.
  Recorder& recorder = TheRecorder();
  recorder = Recorder();
  service.List().ConnectionPool()->SetOpener(&OpenRecording);
  service.List().ConnectionPool()->CloseIdle();
  for (int i = 0; i < 3; ++i) service.Tick();

  const int ticks = std::max(3, 2000 / count);
  recorder.on = true;
  const auto start = Clock::now();
  for (int i = 0; i < ticks; ++i) service.Tick();
  const double tick = std::chrono::duration<double>(Clock::now() - start).count() / ticks;
  recorder.on = false;
  const double floor = FloorSeconds(recorder.calls, 1) / ticks;
  std::set<size_t> used;  // the sessions the timed ticks ran a statement on
  for (const auto& call : recorder.calls) used.insert(call.session);
  std::printf(
      "FIGURE idle tick, %s, %d practices (%.1f statements a tick, %zu sessions, %zu of them "
      "used) | %.2f ms (%.3f ms per practice) | %.2f ms | %.2f\n",
      engine.c_str(), count, static_cast<double>(recorder.calls.size()) / ticks,
      recorder.params.size(), used.size(), tick * 1e3, tick * 1e3 / count, floor * 1e3,
      floor > 0 ? tick / floor : 0.0);
  std::fflush(stdout);
}

// Peak RSS after each count of ticks over 100 embedded Firebird practices.
void RssFigure(Site& site, int zone, const std::vector<int>& marks) {
  Service service(site.Zone("firebird", zone, 100));
  int done = 0;
  double first = 0;
  for (int mark : marks) {
    const auto start = Clock::now();
    const int from = done;
    for (; done < mark; ++done) service.Tick();
    const double rss = PeakRssMb();
    if (first == 0) first = rss;
    std::printf(
        "FIGURE peak RSS after %d ticks over 100 practices, firebird (%.1f s for %d ticks)"
        " | %.1f MB | %.1f MB | %.3f\n",
        mark, std::chrono::duration<double>(Clock::now() - start).count(), mark - from, rss, first,
        rss / first);
    std::fflush(stdout);
  }
}

// Peak RSS per practice of the service over `count` embedded practices (after warm ticks, every
// practice's sessions open in the pool) against its floor: the sessions an idle visit holds per
// practice (kSessionsPerVisit) opened bare on the same files with the same page cache, each
// running one statement. The figure names the sessions the service's pool held.
// The floor runs first; both start from the RSS they find and count only their own growth.
void PracticeRssFigure(Site& site, int zone, int count, int pageBuffers,
                       const std::string& ownKeys) {
  const std::string config = site.Zone("firebird", zone, count, ownKeys);
  const int floorBuffers = pageBuffers >= 0 ? pageBuffers : zel::kDefaultDatabasePageBuffers;
  double floor = 0;
  {
    ResetPeakRss();
    const double base = StatusMb("VmRSS:");
    std::vector<std::unique_ptr<drv::IConnection>> sessions;
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < Site::kSessionsPerVisit; ++k) {
        sessions.push_back(drv::OpenConnection(site.FirebirdPracticeParams(i, floorBuffers)));
        Exec(*sessions.back(), "SELECT 1 FROM RDB$DATABASE");
      }
    }
    floor = (StatusMb("VmHWM:") - base) / count;
  }
  ResetPeakRss();
  const double base = StatusMb("VmRSS:");
  const auto start = Clock::now();
  size_t sessions = 0;
  {
    Service service(config);
    for (int i = 0; i < 13; ++i) service.Tick();
    sessions =
        service.List().ConnectionPool()->IdleCount() + service.List().ConnectionPool()->LentCount();
  }
  const double perPractice = (StatusMb("VmHWM:") - base) / count;
  std::printf(
      "FIGURE peak RSS per practice, firebird, %d practices (%zu pooled sessions, %s page buffers, "
      "13 ticks in %.1f s; target <= 2 MB) against its medical session held bare | %.2f MB | "
      "%.2f MB | %.2f\n",
      count, sessions, pageBuffers >= 0 ? std::to_string(pageBuffers).c_str() : "default",
      std::chrono::duration<double>(Clock::now() - start).count(), perPractice, floor,
      floor > 0 ? perPractice / floor : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto sizes = Split(Option(argc, argv, "sizes", "1,10,100,1000"));
    const auto engines = Split(Option(argc, argv, "engines", "firebird,mariadb"));
    const auto rssTicks = Split(Option(argc, argv, "rss-ticks", "1000,10000"));
    const auto rssPractices = Split(Option(argc, argv, "rss-practices", ""));
    const int pageBuffers = std::stoi(Option(argc, argv, "page-buffers", "-1"));
    const std::string ownKeys =
        pageBuffers >= 0 ? "DatabasePageBuffers=" + std::to_string(pageBuffers) + "\n" : "";
    Site site;
    int zone = 1;
    for (const auto& engine : engines) {
      if (engine == "mariadb" && std::getenv("VX_TEST_MYSQL_HOST") == nullptr) {
        std::printf("SKIP idle tick, mariadb: VX_TEST_MYSQL_* are not set\n");
        continue;
      }
      for (const auto& size : sizes) TickFigure(site, engine, zone++, std::stoi(size), ownKeys);
    }
    std::vector<int> marks;
    for (const auto& t : rssTicks) marks.push_back(std::stoi(t));
    if (!marks.empty()) RssFigure(site, zone++, marks);
    for (const auto& count : rssPractices) {
      PracticeRssFigure(site, zone++, std::stoi(count), pageBuffers, ownKeys);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tick_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
