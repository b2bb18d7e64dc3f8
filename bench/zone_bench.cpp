// A zone at the vendor's distance: N practices (embedded Firebird, each with a vendor account of
// its own) with M queued messages each, served by the real service (TVXMsgService's ticks on its
// event loop, the tenant list, the pool, the engine) against vx-sim, whose every order post is
// answered after a set latency (its delay fault). The figure is the orders accepted per second
// between the simulator's first and last answer to them.
//
//   zone_bench [--practices=10,100] [--latencies=0,20,100] [--workers=16] [--messages=20]
//
// With a latency L, the ideal is min(workers, practices) / L orders per second (every worker
// waiting on the vendor all the time) and the ratio is figure / ideal. At 0 ms the vendor's
// answer costs nothing and the floor is the same zone served with Workers=1: the ratio then says
// what the workers cost or gain where only the machine counts. Workers=1 is not run at a latency:
// its figure is 1 / L (100 practices x 20 messages at 100 ms would take 200 s).
// Output lines start with "FIGURE" (what | value | floor | ratio), read by bench/run.sh.
// Needs FIREBIRD and FIREBIRD_LOCK as scripts/test-servers.sh sets them; vx-sim comes from beside
// this binary (or $VX_SIM_BINARY).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/sim_orders.h"
#include "bench/zone_site.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/http/http_client.h"

namespace {

namespace drv = zel::driver;
using benchsupport::Exec;
using benchsupport::Option;
using benchsupport::Service;
using benchsupport::Sim;
using benchsupport::Site;
using benchsupport::Split;

std::string Account(int practice) { return "vxzone" + std::to_string(practice); }

// Every practice gets a vendor account of its own (two practices of one account are never served
// at once) and `messages` queued messages of the three kinds; earlier rows are removed.
void PrepareZone(Site& site, int practices, int messages) {
  nlohmann::json accounts = nlohmann::json::array();
  for (int i = 0; i < practices; ++i) {
    accounts.push_back({{"user", Account(i)}, {"password", Account(i) + "-pass"}});
  }
  Sim().PutScenario({{"vendor", {{"accounts", accounts}}}});
  for (int i = 0; i < practices; ++i) {
    auto session = drv::OpenConnection(site.FirebirdPracticeParams(i, -1));
    Exec(*session, "DELETE FROM CORRESPONDENT");
    session
        ->Prepare(
            "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, "
            "LOGIN_URL) VALUES ('BLI', 1, ?, ?, ?)")
        ->Execute(nullptr,
                  {drv::Value::FromText(Account(i)), drv::Value::FromText(Account(i) + "-pass"),
                   drv::Value::FromText(Sim().VendorUrl())});
    benchsupport::QueueMessages(*session, i, messages);
  }
}

// Seconds since the epoch of the simulator's time stamp ("2026-12-14T04:50:01.123Z").
double StampSeconds(const std::string& stamp) {
  std::tm t{};
  int millis = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &millis) != 7) {
    throw std::runtime_error("a time stamp of the simulator is not understood: " + stamp);
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(timegm(&t)) + millis / 1000.0;
}

// The order posts the simulator accepted (answered with an order id) since its requests were
// last cleared, and the seconds from the first answer to the last.
struct TAccepted {
  int orders = 0;
  double first = 0;
  double last = 0;
};
TAccepted AcceptedOrders() {
  TAccepted accepted;
  const nlohmann::json all = Sim().Requests();
  for (const auto& request : all.is_array() ? all : all.at("requests")) {
    const std::string endpoint = request.value("endpoint", std::string());
    if (endpoint.size() < 4 || endpoint.compare(endpoint.size() - 4, 4, ":New") != 0 ||
        vx::TDataExchangerBLI::GetTagValue(request.value("answer", std::string()),
                                           "<transactionID>")
            .empty()) {
      continue;
    }
    const double at = StampSeconds(request.value("time", std::string()));
    accepted.first = accepted.orders == 0 ? at : std::min(accepted.first, at);
    accepted.last = accepted.orders == 0 ? at : std::max(accepted.last, at);
    ++accepted.orders;
  }
  return accepted;
}

// Orders accepted per second over a zone of `practices` served with `workers`, the vendor
// answering every order post after `latencyMs`.
double OrdersPerSecond(Site& site, int zone, int practices, int messages, int latencyMs,
                       int workers) {
  const std::string config =
      site.Zone("firebird", zone, practices,
                "CABundle=" + Sim().CAFile() + "\nWorkers=" + std::to_string(workers) + "\n");
  PrepareZone(site, practices, 0);
  Service service(config);
  service.Tick();  // tick 0 runs every step: sessions opened, statements prepared
  PrepareZone(site, practices, messages);
  Sim().ClearFaults();
  if (latencyMs > 0) {
    Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "delay"}, {"delay_ms", latencyMs}});
  }
  Sim().ClearRequests();
  const int expected = practices * messages;
  // The 20-per-run cap and the dispatch cadence (every third tick up to 10 practices) bound the
  // ticks a zone needs; a zone that needs more has lost orders.
  const int maxTicks = 3 * ((messages + 19) / 20) + 3;
  TAccepted accepted;
  for (int tick = 0; tick < maxTicks && accepted.orders < expected; ++tick) {
    service.Tick();
    accepted = AcceptedOrders();
  }
  Sim().ClearFaults();
  if (accepted.orders != expected) {
    for (const auto& request : Sim().Requests()) {
      if (request.value("answer", std::string()).find("<transactionID>") == std::string::npos) {
        std::fprintf(stderr, "%s %s\n", request.value("endpoint", std::string()).c_str(),
                     request.value("answer", std::string()).substr(0, 300).c_str());
      }
    }
    throw std::runtime_error("the vendor accepted " + std::to_string(accepted.orders) + " of " +
                             std::to_string(expected) + " orders");
  }
  // From the first answer to the last: the ticks before the dispatch's turn (its cadence) and
  // the steps after it are not the vendor's part. The first answer's own wait is left out with it.
  const double span = accepted.last - accepted.first;
  return span > 0 ? (accepted.orders - 1) / span : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto practiceCounts = Split(Option(argc, argv, "practices", "10,100"));
    const auto latencies = Split(Option(argc, argv, "latencies", "0,20,100"));
    const int workers = std::stoi(Option(argc, argv, "workers", "16"));
    const int messages = std::stoi(Option(argc, argv, "messages", "20"));
    if (workers < 1 || messages < 1) throw std::invalid_argument("--workers and --messages >= 1");
    zel::HttpGlobalInit();
    Site site;
    int zone = 1;
    for (const auto& practiceText : practiceCounts) {
      const int practices = std::stoi(practiceText);
      for (const auto& latencyText : latencies) {
        const int latency = std::stoi(latencyText);
        const double rate = OrdersPerSecond(site, zone++, practices, messages, latency, workers);
        if (latency == 0) {
          const double one = OrdersPerSecond(site, zone++, practices, messages, 0, 1);
          std::printf(
              "FIGURE zone dispatch, %d practices x %d messages, vendor answers at once, "
              "%d workers against 1 worker (orders per second) | %.1f /s | %.1f /s | %.2f\n",
              practices, messages, workers, rate, one, one > 0 ? rate / one : 0.0);
        } else {
          const double ideal = std::min(workers, practices) * 1000.0 / latency;
          std::printf(
              "FIGURE zone dispatch, %d practices x %d messages, vendor answers after %d ms, "
              "%d workers against the ideal min(workers, practices) / latency (orders per "
              "second, target >= 0.8) | %.1f /s | %.1f /s | %.2f\n",
              practices, messages, latency, workers, rate, ideal, rate / ideal);
        }
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zone_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
