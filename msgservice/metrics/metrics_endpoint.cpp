/*
 * The constructor parses and checks MetricsListen, starts prometheus-cpp's exposer on it,
 * registers the registry, and then records the address actually listened on.
 */
#include "msgservice/metrics/metrics_endpoint.h"

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include <utility>

#include "zelkit/core/exception.h"

namespace vx {

TMetricsEndpoint::TMetricsEndpoint(const TMetricsSettings& settings,
                                   std::shared_ptr<prometheus::Registry> metrics)
    : FMetrics(std::move(metrics)) {
  TListenAddress address = ParseListenAddress(settings.Listen);
  // The loopback check comes before listening, so a refused remote address never opens a socket.
  if (!address.Loopback && !settings.AllowRemote) {
    throw zel::Exception("MetricsListen=" + settings.Listen +
                         " is not a loopback address; set MetricsAllowRemote=1 to serve the "
                         "metrics to other hosts");
  }
  try {
    // One thread: Prometheus scrapes seldom, and each scrape is a short read of the registry.
    FExposer = std::make_unique<prometheus::Exposer>(address.ServerForm(), 1);
  } catch (const std::exception& e) {
    throw zel::Exception("MetricsListen=" + settings.Listen +
                         " cannot be listened on: " + e.what());
  }
  FExposer->RegisterCollectable(FMetrics);
  const std::vector<int> ports = FExposer->GetListeningPorts();
  // With port 0 the system picks a port; the exposer's first listening port replaces it, and an
  // empty list keeps the configured one.
  address.Port = ports.empty() ? address.Port : static_cast<uint16_t>(ports.front());
  FPort = address.Port;
  FAddress = address.ServerForm();
  FLoopback = address.Loopback;
}

TMetricsEndpoint::~TMetricsEndpoint() = default;

}  // namespace vx
