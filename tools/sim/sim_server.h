#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/sim/certificate.h"
#include "tools/sim/sim_answer.h"
#include "tools/sim/sim_state.h"

// The simulator's HTTPS server: routes requests to the vendor, the portal and the subscription
// service, injects faults, records every request, and serves the control endpoints below
// /_control/ (not recorded):
//   GET    /_control/status          ports, paths, counts
//   GET    /_control/requests        the recorded requests (JSON);  DELETE clears them
//   GET    /_control/orders          the accepted orders
//   POST   /_control/orders/<id>/report   a step or timeline for one order, relative to now
//   GET    /_control/faults          the faults in force;  POST adds one (or an array);  DELETE
//   clears POST   /_control/advance         {"seconds": N}: moves the simulator's clock forward GET
//   /_control/scenario        the scenario in force;  PUT replaces the sections given GET
//   /_control/subscriptions   the accepted subscription requests POST   /_control/shutdown ends the
//   simulator as SIGTERM does
namespace vxsim {

class TSimServer {
 public:
  // Raises std::runtime_error when the certificate or key cannot be loaded.
  TSimServer(TSimState& state, const TCertificateFiles& certificate, bool verbose);
  ~TSimServer();

  // The lowest TLS version a client may negotiate: "1.0", "1.1", "1.2" or "1.3" (OpenSSL's own
  // floor when never called). Call before Bind; raises std::invalid_argument for another text.
  void SetMinimumTls(const std::string& version);
  // The highest TLS version the server offers, in the same form. Below "1.2" the server's
  // OpenSSL security level drops to 0, which the older versions need; a client whose own policy
  // forbids them still refuses. Call before Bind; raises std::invalid_argument for another text.
  void SetMaximumTls(const std::string& version);
  // Binds to 127.0.0.1:`port` (0: a free port) and returns the port; raises on failure.
  int Bind(int port);
  // Serves until Stop; call after Bind, on the thread that owns the server's life.
  void Run();
  // Releases held requests and stops the server; Run returns. Any thread.
  void Stop();

  // Called by POST /_control/shutdown.
  void SetShutdownRequest(std::function<void()> request) { FShutdownRequest = std::move(request); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServeControl(const httplib::Request& req, httplib::Response& res);

  TSimState& FState;
  bool FVerbose;
  int FPort = 0;
  std::unique_ptr<httplib::SSLServer> FServer;
  std::function<void()> FShutdownRequest;
};

}  // namespace vxsim
