// The dispatch step against its floor, side by side in one run.
//
// N practices (embedded Firebird databases) hold M queued telephone, e-mail and text messages
// each. The engine's dispatch step (TDataExchangerBLI::DispatchUnsentMessages for every practice,
// as the cycle runs it) posts them to vx-sim on loopback over verified TLS and records every
// acceptance. The floor does the least the same work needs: the same order bodies posted with a
// bare libcurl loop (one handle whose connection stays open, as the engine's posts keep theirs)
// plus the same committed single-row updates with bare driver calls. The ratio engine / floor is
// the figure.
//
//   dispatch_bench [practices N (3)] [messages per practice M (20)] [repetitions (3)]
//
// M above 20 takes more than one dispatch run per practice (20 accepted orders per run); the
// engine's time counts every run. vx-sim comes from beside this binary (or $VX_SIM_BINARY); the
// embedded databases need FIREBIRD and FIREBIRD_LOCK as scripts/test-servers.sh sets them.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/sim_orders.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/http/http_client.h"

namespace {

namespace fs = std::filesystem;
namespace drv = zel::driver;
using benchsupport::Sim;
using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One practice database with the tables the dispatch reads.
class TPractice {
 public:
  TPractice(const fs::path& folder, int number) : number_(number) {
    params_.provider = "InterBase";
    params_.database = (folder / ("practice" + std::to_string(number) + ".fdb")).string();
    params_.user = "SYSDBA";
    auto session = drv::CreateFirebirdDatabase(params_);
    for (const char* ddl :
         {"CREATE TABLE CORRESPONDENT (CORRESPONDENT_ID VARCHAR(10) NOT NULL PRIMARY KEY, "
          "DEFAULT_MSG SMALLINT DEFAULT 0, LOGIN_ID VARCHAR(100), PWORD VARCHAR(255), "
          "LOGIN_URL VARCHAR(1000), FTP_APP VARCHAR(100))",
          "CREATE TABLE MSGCTR_ARCHIVE (ID INTEGER NOT NULL PRIMARY KEY, STAGE SMALLINT DEFAULT "
          "0 NOT NULL, MESSAGE_PURPOSE VARCHAR(40), CREATED_DATE TIMESTAMP, START_DATE "
          "TIMESTAMP, CONTACT_MODE VARCHAR(20), CONTACT_VALUE VARCHAR(128), MESSAGE_DATA BLOB "
          "SUB_TYPE TEXT, MESSAGE_DATA_VM BLOB SUB_TYPE TEXT, REPLY_TO VARCHAR(128), "
          "EMAIL_SUBJECT VARCHAR(255), MESSAGE_ID VARCHAR(64), SENT_DATE TIMESTAMP, "
          "ERROR_MESSAGE VARCHAR(255), JOB_ID INTEGER, TASK_GUID_ID VARCHAR(38))",
          "CREATE TABLE USER_REGISTERED (ID INTEGER NOT NULL PRIMARY KEY, REG_NUMBER INTEGER, "
          "A_1 VARCHAR(100))",
          "CREATE TABLE USERPREFERENCE (ID INTEGER NOT NULL PRIMARY KEY, TIME_OFFSET "
          "VARCHAR(10))"}) {
      session->Prepare(ddl)->Execute(nullptr, {});
    }
    session
        ->Prepare(
            "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, "
            "LOGIN_URL) VALUES ('BLI', 1, 'vxdemo', 'vxdemo-pass', ?)")
        ->Execute(nullptr, {drv::Value::FromText(Sim().VendorUrl())});
    session.reset();
    connection_.SetProviderName("InterBase");
    connection_.SetDatabase(params_.database);
    connection_.SetUsername("SYSDBA");
    connection_.Connect();
  }

  // Empties the queue and queues `count` messages of the three kinds.
  void Queue(int count) {
    auto session = drv::OpenConnection(params_);
    benchsupport::QueueMessages(*session, number_, count);
  }

  zel::TZel_Connection& Connection() { return connection_; }
  const drv::ConnectParams& Params() const { return params_; }

 private:
  int number_;
  drv::ConnectParams params_;
  zel::TZel_Connection connection_;
};

// The production transport settings, trusting the simulator's private CA.
vx::TVendorTransportSettings Transport() {
  vx::TVendorTransportSettings settings;
  settings.CABundle = Sim().CAFile();
  return settings;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The order bodies the engine posted, as recorded by the simulator, with the endpoint URL.
struct TPost {
  std::string url;
  std::string body;
};
std::vector<TPost> RecordedPosts() {
  std::vector<TPost> posts;
  const nlohmann::json all = Sim().Requests();
  for (const auto& request : all.is_array() ? all : all.at("requests")) {
    const std::string endpoint = request.value("endpoint", std::string());
    if (endpoint.size() < 4 || endpoint.compare(endpoint.size() - 4, 4, ":New") != 0) continue;
    zel::THttpFields fields;
    for (const auto& field : request.at("form")) {
      fields.emplace_back(field.at(0).get<std::string>(), field.at(1).get<std::string>());
    }
    // "vendor:VT:New" -> <vendor url>VTNew.aspx
    posts.push_back(
        {Sim().VendorUrl() + endpoint.substr(7, 2) + "New.aspx", zel::EncodeFields(fields)});
  }
  return posts;
}

struct TTimes {
  double engine = 0;
  double posts = 0;
  double updates = 0;
  int orders = 0;
};

TTimes RunOnce(std::vector<std::unique_ptr<TPractice>>& practices, int messages) {
  TTimes times;
  for (auto& practice : practices) practice->Queue(messages);
  Sim().ClearRequests();

  // The engine: the dispatch step for every practice, as many runs as the 20-per-run cap needs.
  const int runs = (messages + 19) / 20;
  const auto engineStart = Clock::now();
  for (auto& practice : practices) {
    zel::SetLocalDBConnection(&practice->Connection());
    for (int run = 0; run < runs; ++run) {
      vx::TDataExchangerBLI exchanger(Transport(), nullptr);
      exchanger.DispatchUnsentMessages("");
    }
  }
  times.engine = MillisecondsSince(engineStart);
  zel::SetLocalDBConnection(nullptr);

  // The floor, part one: the same posts with bare libcurl, on one kept-alive handle.
  const std::vector<TPost> posts = RecordedPosts();
  times.orders = static_cast<int>(posts.size());
  const std::string ca = Sim().CAFile();
  std::vector<std::string> ids;
  const auto postStart = Clock::now();
  CURL* curl = curl_easy_init();
  for (const TPost& post : posts) {
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.body.size()));
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(curl) != CURLE_OK) std::fprintf(stderr, "bare post failed\n");
    ids.push_back(vx::TDataExchangerBLI::GetTagValue(answer, "<transactionID>"));
  }
  times.posts = MillisecondsSince(postStart);
  curl_easy_cleanup(curl);

  // The floor, part two: one committed update per accepted order, with bare driver calls.
  const int perPractice = practices.empty() ? 0 : times.orders / static_cast<int>(practices.size());
  const auto updateStart = Clock::now();
  size_t next = 0;
  for (auto& practice : practices) {
    auto session = drv::OpenConnection(practice->Params());
    auto update = session->Prepare(
        "UPDATE MSGCTR_ARCHIVE SET MESSAGE_ID = ?, SENT_DATE = CURRENT_TIMESTAMP, STAGE = 1, "
        "ERROR_MESSAGE = '' WHERE ID = ?");
    for (int id = 1; id <= perPractice && next < ids.size(); ++id, ++next) {
      auto tx = session->Begin(drv::Isolation::ReadCommitted, false);
      update->Execute(tx.get(), {drv::Value::FromText(ids[next]), drv::Value::FromInt64(id)});
      tx->Commit();
    }
  }
  times.updates = MillisecondsSince(updateStart);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int practiceCount = argc > 1 ? std::atoi(argv[1]) : 3;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 20;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  if (practiceCount < 1 || messages < 1 || repetitions < 1) {
    std::fprintf(stderr,
                 "usage: dispatch_bench [practices] [messages per practice] [repetitions]\n");
    return 2;
  }
  zel::HttpGlobalInit();
  // No configuration names a log writer: the engine's log lines go to the null writer.

  const fs::path folder =
      fs::temp_directory_path() / ("vx-dispatch-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  int status = 0;
  {
    std::vector<std::unique_ptr<TPractice>> practices;
    for (int i = 1; i <= practiceCount; ++i) {
      practices.push_back(std::make_unique<TPractice>(folder, i));
    }
    std::vector<TTimes> runs;
    for (int r = 0; r < repetitions; ++r) runs.push_back(RunOnce(practices, messages));
    std::sort(runs.begin(), runs.end(),
              [](const TTimes& a, const TTimes& b) { return a.engine < b.engine; });
    const TTimes& median = runs[runs.size() / 2];
    const double floor = median.posts + median.updates;
    std::printf(
        "dispatch of %d practices x %d queued messages (%d orders accepted), median of %d\n",
        practiceCount, messages, median.orders, repetitions);
    std::printf("  engine dispatch step : %10.1f ms  (%.2f ms per order)\n", median.engine,
                median.engine / std::max(1, median.orders));
    std::printf(
        "  floor                : %10.1f ms  (bare libcurl posts %.1f ms + bare driver "
        "updates %.1f ms)\n",
        floor, median.posts, median.updates);
    std::printf("  ratio engine / floor : %10.2f\n", floor > 0 ? median.engine / floor : 0.0);
    std::printf(
        "FIGURE dispatch step, %d practices x %d queued messages, against bare libcurl posts "
        "(one kept-alive handle) plus bare driver updates | %.1f ms | %.1f ms | %.2f\n",
        practiceCount, messages, median.engine, floor, floor > 0 ? median.engine / floor : 0.0);
    if (median.orders != practiceCount * messages) {
      std::fprintf(stderr, "expected %d accepted orders, the simulator saw %d\n",
                   practiceCount * messages, median.orders);
      status = 1;
    }
    for (auto& practice : practices) practice->Connection().Disconnect();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
