// Where the metrics are served: MetricsListen read and checked, and the endpoint serving the
// registry over real HTTP on loopback.
#include "msgservice/metrics/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "msgservice/metrics/metrics_settings.h"
#include "msgservice/metrics/prometheus_metrics.h"
#include "tests/support/test_databases.h"
#include "zelkit/core/exception.h"

namespace vx {
namespace {

// The keys are read from the section named after the service executable, with the section and key
// names matched without regard to case. The value is trimmed ("9464 " gives "9464"), keys in
// another section are ignored, and a missing file gives an empty Listen rather than an error.
TEST(MetricsSettings, TheKeysOfTheServiceSection) {
  vxtest::TempDir dir;
  struct Case {
    const char* ini;
    const char* listen;
    bool allowRemote;
  };
  const Case cases[] = {
      {"", "", false},
      {"[VX_Msg_Service.exe]\nMetricsListen = 127.0.0.1:9464 \n", "127.0.0.1:9464", false},
      {"[vx_msg_service.EXE]\nmetricslisten=0.0.0.0:9464\nMetricsAllowRemote=1\n", "0.0.0.0:9464",
       true},
      {"[Other]\nMetricsListen=127.0.0.1:9464\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const std::string path = dir.File("vxsetup.ini");
    // trunc replaces the previous case's content. The temporary stream is flushed and closed at
    // the end of the statement, before the file is read.
    std::ofstream(path, std::ios::trunc) << c.ini;
    const TMetricsSettings settings = ReadMetricsSettings(path);
    EXPECT_EQ(settings.Listen, c.listen);
    EXPECT_EQ(settings.AllowRemote, c.allowRemote);
  }
  EXPECT_EQ(ReadMetricsSettings(dir.File("missing.ini")).Listen, "");
}

TEST(MetricsSettings, ListenAddressesAreHostAndPort) {
  struct Case {
    const char* text;
    std::optional<std::string> serverForm;  // nullopt: refused
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464", true},
      {"127.0.0.2:80", "127.0.0.2:80", true},
      {"localhost:9464", "127.0.0.1:9464", true},
      {"[::1]:9464", "[::1]:9464", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"0.0.0.0:9464", "0.0.0.0:9464", false},
      {"10.1.2.3:9464", "10.1.2.3:9464", false},
      {"[::]:9464", "[::]:9464", false},
      {"9464", std::nullopt, false},
      {":9464", std::nullopt, false},
      {"127.0.0.1:", std::nullopt, false},
      {"127.0.0.1:65536", std::nullopt, false},
      {"127.0.0.1:94a", std::nullopt, false},
      {"127.0.0.1:-1", std::nullopt, false},
      {"::1:9464", std::nullopt, false},
      {"metrics.example:9464", std::nullopt, false},
      {"[::1:9464", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const TListenAddress address = ParseListenAddress(c.text);
      // A text that should be refused but is accepted stops the whole test here, not just this
      // case.
      ASSERT_TRUE(c.serverForm.has_value()) << "accepted";
      EXPECT_EQ(address.ServerForm(), *c.serverForm);
      EXPECT_EQ(address.Loopback, c.loopback);
    } catch (const zel::Exception& e) {
      EXPECT_FALSE(c.serverForm.has_value()) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(std::string("MetricsListen=") + c.text + " is not ", 0),
                0u)
          << e.what();
    }
  }
}

// GET /metrics from 127.0.0.1:`port`: the status and the body.
std::pair<int, std::string> Scrape(int port, const std::string& path = "/metrics") {
  // A failed connection returns status 0, which no HTTP reply uses. The 5-second timeout keeps a
  // missing listener from hanging the test.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  const httplib::Result result = client.Get(path);
  if (!result) return {0, ""};
  return {result->status, result->body};
}

TEST(MetricsEndpoint, ServesTheRegistryAtMetricsOnTheAddressGiven) {
  auto metrics = std::make_shared<TPrometheusMetrics>();
  metrics->OrderPosted(2001, TMessageKind::kEmail, TOrderOutcome::kAccepted);
  // Port 0 lets the system choose a free port, which Port() reports and Address() shows. Each
  // scrape reads the registry as it is then, so the second OrderPosted shows as 2. Any other path
  // gets 404.
  TMetricsEndpoint endpoint({"127.0.0.1:0", false}, metrics->Registry());
  ASSERT_GT(endpoint.Port(), 0) << "a free port is chosen for port 0";
  EXPECT_EQ(endpoint.Address(), "127.0.0.1:" + std::to_string(endpoint.Port()));

  const auto [status, body] = Scrape(endpoint.Port());
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"(vx_orders_accepted_total{kind="email",vx_id="2001"} 1)"),
            std::string::npos)
      << body;
  // A later figure is in the next scrape.
  metrics->OrderPosted(2001, TMessageKind::kEmail, TOrderOutcome::kAccepted);
  EXPECT_NE(Scrape(endpoint.Port())
                .second.find(R"(vx_orders_accepted_total{kind="email",vx_id="2001"} 2)"),
            std::string::npos);
  EXPECT_EQ(Scrape(endpoint.Port(), "/").first, 404);
}

TEST(MetricsEndpoint, RefusesWhatItMustNotOrCannotListenOn) {
  auto metrics = std::make_shared<TPrometheusMetrics>();
  // This endpoint keeps its port bound, so a second endpoint on takenAddress fails to bind.
  const TMetricsEndpoint taken({"127.0.0.1:0", false}, metrics->Registry());
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.Port());
  struct Case {
    TMetricsSettings settings;
    std::string message;  // the start of the message raised
  };
  // A non-loopback address without MetricsAllowRemote is refused as "not a loopback address". An
  // address that fails to bind and a taken port give "cannot be listened on: " followed by the
  // reason. A text with no port is refused as "not host:port".
  const Case cases[] = {
      {{"0.0.0.0:0", false},
       "MetricsListen=0.0.0.0:0 is not a loopback address; set MetricsAllowRemote=1"},
      {{"192.0.2.1:9464", true}, "MetricsListen=192.0.2.1:9464 cannot be listened on: "},
      {{takenAddress, false}, "MetricsListen=" + takenAddress + " cannot be listened on: "},
      {{"127.0.0.1", false}, "MetricsListen=127.0.0.1 is not host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.Listen);
    try {
      TMetricsEndpoint endpoint(c.settings, metrics->Registry());
      // Reached only if construction succeeds. The endpoint is then closed when the try block
      // ends.
      ADD_FAILURE() << "listening on " << endpoint.Address();
    } catch (const zel::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // MetricsAllowRemote lets an address other hosts reach through.
  const TMetricsEndpoint remote({"0.0.0.0:0", true}, metrics->Registry());
  EXPECT_FALSE(remote.Loopback());
  EXPECT_EQ(Scrape(remote.Port()).first, 200);
}

}  // namespace
}  // namespace vx
