// vx-sim: plays the messaging vendor, the maker's portal and the subscription service over HTTPS
// on loopback, for the tests and the demo. See --help.

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tools/sim/certificate.h"
#include "tools/sim/scenario.h"
#include "tools/sim/sim_server.h"
#include "tools/sim/sim_state.h"

namespace {

const char* kHelp = R"(Usage: vx-sim [options]

Plays, over HTTPS on 127.0.0.1, the messaging vendor (order and report pages), the maker's portal
(message credit history) and the subscription service, for tests and demos.

Options:
  --port N            port to listen on; 0 (the default) picks a free one
  --state-dir DIR     folder for the generated certificate files (default: ./vx-sim-state)
  --cert FILE         server certificate (PEM) to use instead of a generated one
  --key FILE          its private key (PEM); required with --cert
  --scenario FILE     JSON scenario: accounts, report rules, portal credits, subscription
                      credentials, faults (sections given replace the defaults)
  --orders-file FILE  keep the accepted orders in this JSON file (loaded at start if present)
  --record FILE       write every request received to this JSON file on exit
  --min-tls VERSION   refuse clients that cannot negotiate TLS VERSION (1.0 to 1.3) or newer
  --max-tls VERSION   offer no TLS version above VERSION (1.0 to 1.3); below 1.2 the server
                      also drops OpenSSL's security level to 0, so that it can speak it at all
  --verbose           one line per request on standard error
  --help              this text

When ready it prints, one per line: port=, vendor_url=, portal_url=, subscription_url=,
control_url=, ca_file=, cert_file=, and finally READY. It ends on SIGTERM, SIGINT or
POST /_control/shutdown, printing a summary of the requests it received.

Default scenario: vendor account vxdemo / vxdemo-pass (and vxlongid / vxlongid-pass, whose
order ids are 70 characters long); reports pending for 120 s, then a live
answer with key 1 (calls) or Sent; recipients ending 0002 key 2, 0003 voice mail, 0004 live
without a key, 0005 error with job id, 0006 rejected, 0007 accepted with a warning, 0009 never
reported; addresses at bounce.example.com fail, at never.example.com are never reported, at
reject.example.com are rejected. Portal ids 100200 (two purchases), 100300 (none), 100400
(purchases in every form: US and ISO dates, empty quantity and date, a number that is not a
number, a negative number, a date that is no date), 100500 (an answer that is not XML) and
100600 (dates and quantities in the other forms portals print, then some that are none);
any other id is answered with an <error> document.
Subscription service user tallyscribe / ts-secret.
Faults and time: see the control endpoints (GET /_control/status, POST /_control/faults with
{"endpoint": "vendor:*:New", "kind": "delay|timeout|status|malformed|drop", ...,
"match": "text a request must hold, e.g. one order's recipient"},
POST /_control/advance {"seconds": N}; POST /_control/orders/<id>/report with a step or
timeline for one order, e.g. {"outcome": "raw", "body": "<Status>SENT</Status>", "status": 200}
to answer its reports with exactly that body and status).
Requests in flight: each recorded request carries in_flight and in_flight_for_account (those
being served when it arrived, itself included; per vendor account UserName); GET /_control/status
gives "in_flight" with the most seen at once, overall and per account, since the last
DELETE /_control/requests.
)";

// Command-line settings; empty strings mean the option was not given, and Port 0 asks Bind for a
// free port.
struct TOptions {
  int Port = 0;
  std::string StateDir = "vx-sim-state";
  std::string CertFile;
  std::string KeyFile;
  std::string ScenarioFile;
  std::string OrdersFile;
  std::string RecordFile;
  std::string MinTls;
  std::string MaxTls;
  bool Verbose = false;
};

// Returns false after printing a complaint (exit code 2).
bool ParseOptions(int argc, char** argv, TOptions& options, bool& help) {
  // --help does not end the loop, so a bad option anywhere still fails with exit code 2 before the
  // help text is printed.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the next argument into `into` and advances i past it; an option at the end of the line
    // is reported and fails.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << "vx-sim: " << arg << " needs a value\n";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--port") {
      if (!value(text)) return false;
      // std::stoi throws on text that starts with no number or is out of int range; both become
      // -1, so the range check below reports them.
      try {
        options.Port = std::stoi(text);
      } catch (const std::exception&) {
        options.Port = -1;
      }
      if (options.Port < 0 || options.Port > 65535) {
        std::cerr << "vx-sim: bad port " << text << "\n";
        return false;
      }
    } else if (arg == "--state-dir") {
      if (!value(options.StateDir)) return false;
    } else if (arg == "--cert") {
      if (!value(options.CertFile)) return false;
    } else if (arg == "--key") {
      if (!value(options.KeyFile)) return false;
    } else if (arg == "--scenario") {
      if (!value(options.ScenarioFile)) return false;
    } else if (arg == "--orders-file") {
      if (!value(options.OrdersFile)) return false;
    } else if (arg == "--record") {
      if (!value(options.RecordFile)) return false;
    } else if (arg == "--min-tls") {
      if (!value(options.MinTls)) return false;
    } else if (arg == "--max-tls") {
      if (!value(options.MaxTls)) return false;
    } else if (arg == "--verbose") {
      options.Verbose = true;
    } else {
      std::cerr << "vx-sim: unknown option " << arg << " (see --help)\n";
      return false;
    }
  }
  // Both given or neither: a key alone or a certificate alone cannot make a TLS identity.
  if (options.CertFile.empty() != options.KeyFile.empty()) {
    std::cerr << "vx-sim: --cert and --key go together\n";
    return false;
  }
  return true;
}

int Run(const TOptions& options) {
  // Starts from the built-in scenario; a file's sections replace the matching defaults.
  vxsim::TScenario scenario = vxsim::DefaultScenario();
  if (!options.ScenarioFile.empty()) {
    std::ifstream in(options.ScenarioFile);
    if (!in) throw std::runtime_error("cannot read " + options.ScenarioFile);
    // A parse error throws and reaches main, which exits with code 1.
    vxsim::ApplyScenarioJson(scenario, vxsim::Json::parse(in));
  }

  vxsim::TCertificateFiles certificate;
  // With an external certificate no CA file is known, so ca_file= is printed empty.
  if (!options.CertFile.empty()) {
    certificate.CertFile = options.CertFile;
    certificate.KeyFile = options.KeyFile;
  } else {
    certificate = vxsim::EnsureCertificate(options.StateDir);
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before the serving thread starts, so no thread takes these signals and sigwait below
  // collects them instead of their default action ending the process; SIGHUP is included so a
  // closed terminal also stops the simulator cleanly.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vxsim::TSimState state(scenario, options.OrdersFile);
  vxsim::TSimServer server(state, certificate, options.Verbose);
  if (!options.MinTls.empty()) server.SetMinimumTls(options.MinTls);
  if (!options.MaxTls.empty()) server.SetMaximumTls(options.MaxTls);
  // A shutdown request on the control endpoint becomes SIGTERM to this process, so it ends through
  // the same sigwait path as a signal.
  server.SetShutdownRequest([] { kill(getpid(), SIGTERM); });
  // Bound before the serving thread starts so the real port, which the system picks when 0 is
  // given, is known for the lines printed below.
  const int port = server.Bind(options.Port);
  std::thread serving([&server] { server.Run(); });

  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Parents read these key=value lines; READY comes last and std::endl flushes it, so a reader
  // that sees READY has every URL and the server is already bound.
  std::cout << "port=" << port << "\n"
            << "vendor_url=" << base << scenario.VendorPath << "\n"
            << "portal_url=" << base << scenario.PortalPath << "\n"
            << "subscription_url=" << base << scenario.SubscriptionPath << "\n"
            << "control_url=" << base << "/_control/\n"
            << "ca_file="
            << (certificate.CAFile.empty() ? std::string()
                                           : std::filesystem::absolute(certificate.CAFile).string())
            << "\n"
            << "cert_file=" << std::filesystem::absolute(certificate.CertFile).string() << "\n"
            << "READY" << std::endl;

  int received = 0;
  // Blocks until SIGTERM, SIGINT or SIGHUP arrives; `received` holds which one, for the stop
  // message.
  sigwait(&signals, &received);
  server.Stop();
  // The server is stopped and joined before the orders are saved, so no request changes the book
  // during the final write.
  serving.join();

  // Writes the orders file once more; without --orders-file nothing happens.
  state.Orders().Save();
  if (!options.RecordFile.empty()) {
    std::ofstream out(options.RecordFile, std::ios::trunc);
    // Indent of 2, no ASCII escaping, and invalid UTF-8 in recorded requests replaced instead of
    // raising an exception while dumping.
    out << state.Requests().ToJson().dump(2, ' ', false, vxsim::Json::error_handler_t::replace)
        << "\n";
  }
  // strsignal gives the readable name of the signal that ended the wait.
  std::cout << "vx-sim stopping (" << strsignal(received) << ")\n"
            << state.Requests().Summary() << "orders accepted: " << state.Orders().Count()
            << "\nsubscriptions accepted: " << state.Subscriptions().Count() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up while the server writes must not end the simulator.
  signal(SIGPIPE, SIG_IGN);
  TOptions options;
  bool help = false;
  // Exit codes: 2 for a bad command line, 0 after --help or a normal stop, 1 for any exception
  // from Run.
  if (!ParseOptions(argc, argv, options, help)) return 2;
  if (help) {
    std::cout << kHelp;
    return 0;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "vx-sim: " << e.what() << "\n";
    return 1;
  }
}
