// Vendor posts per second to vx-sim on loopback over verified TLS: through the messaging engine's
// transport (TDataExchangerBLI::PostMessage / PostReportRequest: account and time-out read from an
// embedded Firebird practice database once per exchanger, the exchanger's HTTPS client kept
// across its posts, log lines, tag scan), against their floor: one kept-alive libcurl handle
// posting the same bodies after the same reads as bare driver calls, made once. Both post on a
// kept connection; the engine's order post never lets libcurl send it a second time (its body is
// read through a callback that refuses a rewind, which libcurl sends apart from the headers). The
// bare loops with a new handle per post are printed too.
//
// vx-sim is taken from beside this binary (or $VX_SIM_BINARY) and started on a free port. The
// embedded Firebird database needs FIREBIRD and FIREBIRD_LOCK as scripts/test-servers.sh sets them.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/sim_orders.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/http/http_client.h"

namespace {

using benchsupport::OrderXml;
using benchsupport::Sim;

// An embedded Firebird practice database holding the vendor account, made current.
class TPractice {
 public:
  TPractice() {
    folder_ = std::filesystem::temp_directory_path() /
              ("vx-vendor-post-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    zel::driver::ConnectParams params;
    params.provider = "InterBase";
    params.database = (folder_ / "practice.fdb").string();
    params.user = "SYSDBA";
    auto session = zel::driver::CreateFirebirdDatabase(params);
    session
        ->Prepare(
            "CREATE TABLE CORRESPONDENT (CORRESPONDENT_ID VARCHAR(10) NOT NULL PRIMARY KEY, "
            "DEFAULT_MSG SMALLINT DEFAULT 0, LOGIN_ID VARCHAR(100), PWORD VARCHAR(255), "
            "LOGIN_URL VARCHAR(1000), FTP_APP VARCHAR(100))")
        ->Execute(nullptr, {});
    session
        ->Prepare(
            "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, "
            "LOGIN_URL) VALUES ('BLI', 1, 'vxdemo', 'vxdemo-pass', ?)")
        ->Execute(nullptr, {zel::driver::Value::FromText(Sim().VendorUrl())});
    session.reset();
    params_ = params;
    connection_.SetProviderName("InterBase");
    connection_.SetDatabase(params.database);
    connection_.SetUsername("SYSDBA");
    connection_.Connect();
    zel::SetLocalDBConnection(&connection_);
  }
  ~TPractice() {
    zel::SetLocalDBConnection(nullptr);
    connection_.Disconnect();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const zel::driver::ConnectParams& Params() const { return params_; }

 private:
  std::filesystem::path folder_;
  zel::driver::ConnectParams params_;
  zel::TZel_Connection connection_;
};

TPractice& Practice() {
  static TPractice practice;
  return practice;
}

vx::TVendorTransportSettings Transport() {
  vx::TVendorTransportSettings settings;
  settings.CABundle = Sim().CAFile();
  return settings;
}

// The id of one accepted order, for the report requests.
const std::string& AcceptedOrderID() {
  static const std::string id = [] {
    Practice();
    vx::TDataExchangerBLI exchanger(Transport(), nullptr);
    std::string errorText, vendorId;
    exchanger.PostMessage("VT", OrderXml(), errorText, vendorId);
    return vendorId;
  }();
  return id;
}

void BM_EnginePostMessage(benchmark::State& state) {
  Practice();
  vx::TDataExchangerBLI exchanger(Transport(), nullptr);
  for (auto _ : state) {
    std::string errorText, id;
    exchanger.PostMessage("VT", OrderXml(), errorText, id);
    if (id.empty()) state.SkipWithError(("order not accepted: " + errorText).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePostMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnginePostReportRequest(benchmark::State& state) {
  const std::string& id = AcceptedOrderID();
  vx::TDataExchangerBLI exchanger(Transport(), nullptr);
  for (auto _ : state) {
    std::string response;
    exchanger.PostReportRequest("VT", id, response);
    if (response.find("<Error>") != std::string::npos) {
      state.SkipWithError(("report refused: " + response).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePostReportRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the engine reads from the practice database once per exchanger (a practice's visit): the
// account row and the time-out, each through its own query running the statement its session
// keeps prepared.
void BM_EngineAccountQueries(benchmark::State& state) {
  Practice();
  for (auto _ : state) {
    auto account = zel::CreateQuery(false);
    account->SetKeepPrepared(true);  // as the engine reads it
    account->SetSQL("SELECT * FROM CORRESPONDENT WHERE DEFAULT_MSG=1");
    account->Open();
    benchmark::DoNotOptimize(account->FieldByName("LOGIN_URL").AsString());
    account->Close();
    auto timeout = zel::CreateQuery(false);
    timeout->SetKeepPrepared(true);
    timeout->SetSQL("SELECT FTP_APP FROM CORRESPONDENT WHERE CORRESPONDENT_ID='BLI'");
    timeout->Open();
    benchmark::DoNotOptimize(timeout->FieldByName("FTP_APP").AsString());
    timeout->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineAccountQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Posts `body` to `url` with `curl` (verified against the CA file `ca`), the answer into `answer`.
CURLcode PostWith(CURL* curl, const std::string& url, const std::string& body,
                  const std::string& ca, std::string& answer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  return curl_easy_perform(curl);
}

// The same form posts with libcurl alone: the body encoded once, a new handle (connection and TLS
// handshake) per post, as the engine does.
void BareCurlLoop(benchmark::State& state, const std::string& url, const std::string& body,
                  const char* expected) {
  zel::HttpGlobalInit();
  const std::string ca = Sim().CAFile();
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::string answer;
    const CURLcode code = PostWith(curl, url, body, ca, answer);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || answer.find(expected) == std::string::npos) {
      state.SkipWithError(("post failed: " + answer).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCurlOrderPost(benchmark::State& state) {
  const std::string body = zel::EncodeFields({{"UserName", "vxdemo"},
                                              {"UserPassword", "vxdemo-pass"},
                                              {"XMLPost", OrderXml()},
                                              {"PostWay", "sync"}});
  BareCurlLoop(state, Sim().VendorUrl() + "VTNew.aspx", body, "<transactionID>");
}
BENCHMARK(BM_BareCurlOrderPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCurlReportPost(benchmark::State& state) {
  const std::string body = zel::EncodeFields({{"UserName", "vxdemo"},
                                              {"UserPassword", "vxdemo-pass"},
                                              {"ReturnType", "XML"},
                                              {"Unqid", AcceptedOrderID()}});
  BareCurlLoop(state, Sim().VendorUrl() + "VTReport.aspx", body, "<");
}
BENCHMARK(BM_BareCurlReportPost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the engine's posts: one kept-alive libcurl handle posting the same bodies, after the
// same two account reads as bare driver calls, made once as the engine's exchanger makes them, on a
// connection that stays open.
void KeepAliveFloor(benchmark::State& state, const std::string& url, const std::string& body,
                    const char* expected) {
  zel::HttpGlobalInit();
  auto session = zel::driver::OpenConnection(Practice().Params());
  auto account = session->Prepare("SELECT * FROM CORRESPONDENT WHERE DEFAULT_MSG=1");
  auto timeout = session->Prepare("SELECT FTP_APP FROM CORRESPONDENT WHERE CORRESPONDENT_ID='BLI'");
  for (auto* statement : {account.get(), timeout.get()}) {
    statement->Execute(nullptr, {});
    while (statement->Fetch()) benchmark::DoNotOptimize(statement->Get(0).View());
  }
  const std::string ca = Sim().CAFile();
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    std::string answer;
    const CURLcode code = PostWith(curl, url, body, ca, answer);
    if (code != CURLE_OK || answer.find(expected) == std::string::npos) {
      state.SkipWithError(("post failed: " + answer).c_str());
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorOrderPost(benchmark::State& state) {
  const std::string body = zel::EncodeFields({{"UserName", "vxdemo"},
                                              {"UserPassword", "vxdemo-pass"},
                                              {"XMLPost", OrderXml()},
                                              {"PostWay", "sync"}});
  KeepAliveFloor(state, Sim().VendorUrl() + "VTNew.aspx", body, "<transactionID>");
}
BENCHMARK(BM_FloorOrderPost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorReportPost(benchmark::State& state) {
  const std::string body = zel::EncodeFields({{"UserName", "vxdemo"},
                                              {"UserPassword", "vxdemo-pass"},
                                              {"ReturnType", "XML"},
                                              {"Unqid", AcceptedOrderID()}});
  KeepAliveFloor(state, Sim().VendorUrl() + "VTReport.aspx", body, "<");
}
BENCHMARK(BM_FloorReportPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
