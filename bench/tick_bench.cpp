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
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/zone_site.h"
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
using benchsupport::Exec;
using benchsupport::Option;
using benchsupport::Service;
using benchsupport::Site;
using benchsupport::Split;
using Clock = std::chrono::steady_clock;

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

// The workers of a tick open sessions and run statements at once: what they record is added
// under this lock (the timed loop reads and resets the recorder only between ticks).
std::mutex& RecorderMutex() {
  static std::mutex mutex;
  return mutex;
}

class RecordingStatement final : public drv::IStatement {
 public:
  RecordingStatement(std::unique_ptr<drv::IStatement> inner, size_t session)
      : inner_(std::move(inner)), session_(session) {}
  const std::string& Sql() const override { return inner_->Sql(); }
  int ParamCount() const override { return inner_->ParamCount(); }
  void SetKept() override { inner_->SetKept(); }
  void Execute(drv::ITransaction* tx, const std::vector<drv::Value>& params) override {
    {
      std::lock_guard lock(RecorderMutex());
      if (TheRecorder().on) TheRecorder().calls.push_back({session_, inner_->Sql(), params});
    }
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
  std::lock_guard lock(RecorderMutex());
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
// practice (Site::kSessionsPerVisit) opened bare on the same files with the same page cache, each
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
