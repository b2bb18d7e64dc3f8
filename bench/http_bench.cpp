// Orders posted per second to vx-sim on loopback over verified TLS: through the toolkit's HTTPS
// client, a new client object per post as the vendor transport makes them, and through a bare
// libcurl loop posting the same bodies. The figure is the ratio of the two, for posts on a kept
// connection (the client with ReuseConnections and SendOnce, as order posts are sent; the bare
// loop with one handle) and for a new connection per post (the client's defaults; the bare loop
// with a new handle per post).
//
// vx-sim is taken from beside this binary (or $VX_SIM_BINARY) and started on a free port.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <stdexcept>
#include <string>

#include "bench/sim_orders.h"
#include "zelkit/http/http_client.h"

namespace {

using benchsupport::OrderXml;
using benchsupport::Sim;

const zel::THttpFields& Fields() {
  static const zel::THttpFields fields = {{"UserName", "vxdemo"},
                                          {"UserPassword", "vxdemo-pass"},
                                          {"XMLPost", OrderXml()},
                                          {"PostWay", "sync"}};
  return fields;
}

void CheckAccepted(benchmark::State& state, long status, const std::string& body) {
  if (status != 200 || body.find("<transactionID>") == std::string::npos) {
    state.SkipWithError(("order not accepted: " + body).c_str());
  }
}

// range(0): 1 = a new connection per post (resuming the TLS session), 0 = a kept connection.
void BM_ClientPost(benchmark::State& state) {
  const std::string url = Sim().VendorUrl() + "VTNew.aspx";
  zel::THttpSettings settings;
  settings.CABundle = Sim().CAFile();
  if (state.range(0) == 0) {
    settings.ReuseConnections = true;
    settings.SendOnce = true;
  }
  for (auto _ : state) {
    zel::THttpClient client(settings);
    const zel::THttpResponse response = client.PostForm(url, Fields());
    CheckAccepted(state, response.Status, response.Body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientPost)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same posts with libcurl alone: the body encoded once, the minimum of options.
void BM_BareCurlPost(benchmark::State& state) {
  zel::HttpGlobalInit();
  const std::string url = Sim().VendorUrl() + "VTNew.aspx";
  const std::string ca = Sim().CAFile();
  const std::string body = zel::EncodeFields(Fields());
  const bool perPost = state.range(0) == 1;
  CURL* shared = curl_easy_init();
  for (auto _ : state) {
    CURL* easy = perPost ? curl_easy_init() : shared;
    std::string answer;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK)
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    CheckAccepted(state, status, answer);
    if (perPost) curl_easy_cleanup(easy);
  }
  curl_easy_cleanup(shared);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlPost)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
