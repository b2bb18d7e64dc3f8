#pragma once

#include <memory>
#include <string>

#include "msgservice/metrics/metrics_settings.h"

namespace prometheus {
class Exposer;
class Registry;
}  // namespace prometheus

// The HTTP endpoint that serves the service's metrics to Prometheus: the text exposition at
// /metrics, on the address MetricsListen names and nowhere else, by prometheus-cpp's exposer
// (its own threads; the registry it serves is thread-safe).
namespace vx {

class TMetricsEndpoint {
 public:
  // Listens on `settings.Listen` and serves `metrics` at /metrics. Raises zel::Exception (its
  // message names MetricsListen and its value) when Listen is not host:port
  // (ParseListenAddress), when it is not a loopback address and AllowRemote is not set, or when
  // the address cannot be listened on (in use, not this host's).
  TMetricsEndpoint(const TMetricsSettings& settings, std::shared_ptr<prometheus::Registry> metrics);
  // Stops listening; a scrape in progress is finished first.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Where it listens, with the port chosen when MetricsListen gave 0: "127.0.0.1:9464".
  const std::string& Address() const { return FAddress; }
  int Port() const { return FPort; }
  // Whether the address is a loopback address (else MetricsAllowRemote let it through).
  bool Loopback() const { return FLoopback; }

 private:
  std::shared_ptr<prometheus::Registry> FMetrics;
  std::unique_ptr<prometheus::Exposer> FExposer;
  std::string FAddress;
  int FPort = 0;
  bool FLoopback = true;
};

}  // namespace vx
