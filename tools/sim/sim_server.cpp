/*
 * Runs the simulator's HTTPS server on cpp-httplib. The constructor registers Serve for GET, POST,
 * PUT and DELETE on every path; Serve hands /_control/ paths to ServeControl and otherwise
 * classifies the path against one scenario snapshot, builds a TRecordedRequest, enters the request
 * into the in-flight counter, lets the fault table take a matching fault, and else dispatches to
 * the vendor, portal or subscription handler. Each path through Serve that returns normally ends
 * in the finish lambda, which adds the record to the request log. TLS bounds are set before Bind
 * and Run follows Bind; Stop releases held requests before stopping the server.
 */
#include "tools/sim/sim_server.h"

#include <openssl/ssl.h>

#include <iostream>
#include <regex>
#include <stdexcept>

#include "tools/sim/form.h"
#include "tools/sim/portal.h"
#include "tools/sim/subscriptions.h"
#include "tools/sim/vendor_handlers.h"
#include "zelkit/core/text.h"

namespace vxsim {

namespace {

// Enough for a client that keeps many connections alive and busy at once (a service with many
// workers), beside requests held by time-out faults.
constexpr int kWorkerThreads = 64;

// The endpoint a request is for, with the part of the path below the endpoint's own path.
struct TRoute {
  // Stays "unknown" when no branch matches, including a vendor-path page that is not one of the
  // known .aspx names.
  std::string Endpoint = "unknown";  // "vendor:VT:New", "portal", "subscriptions", "unknown"
  std::string Type;                  // vendor: message type
  std::string Page;                  // vendor: "New" or "Report"; portal: the page name
  std::string Rest;                  // subscriptions: the resource path
};

TRoute Classify(const TScenario& scenario, const std::string& path) {
  TRoute route;
  // Checked in order: vendor first, then portal, then subscriptions, so the first matching prefix
  // decides.
  if (zel::StartsText(scenario.VendorPath, path)) {
    // regex_match needs the whole remainder to match: "/vendor/etnew.aspx" gives Type "ET", Page
    // "New" and Endpoint "vendor:ET:New", while "/vendor/x/ETNew.aspx" stays unknown.
    static const std::regex kPage(R"((VT|ET|EB|MT)(New|Report)\.aspx)", std::regex::icase);
    const std::string page = path.substr(scenario.VendorPath.size());
    std::smatch match;
    if (std::regex_match(page, match, kPage)) {
      route.Type = zel::UpperCase(match[1].str());
      route.Page = zel::SameText(match[2].str(), "New") ? "New" : "Report";
      route.Endpoint = "vendor:" + route.Type + ":" + route.Page;
    }
  } else if (zel::StartsText(scenario.PortalPath, path)) {
    route.Endpoint = "portal";
    // The remainder after the portal path: "/portal/x" gives Page "x".
    route.Page = path.substr(scenario.PortalPath.size());
  } else if (path + "/" == scenario.SubscriptionPath ||
             zel::StartsText(scenario.SubscriptionPath, path)) {
    route.Endpoint = "subscriptions";
    // The first condition accepts the path without its trailing slash: with "/tallyscribe/",
    // "/tallyscribe" gives an empty Rest (it is shorter) and "/tallyscribe/subs" gives "subs".
    route.Rest = path.size() >= scenario.SubscriptionPath.size()
                     ? path.substr(scenario.SubscriptionPath.size())
                     : "";
  }
  return route;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Any other status gets the generic phrase: 418 gives the title "418 Error".
      return "Error";
  }
}

std::string ErrorPage(int status) {
  const std::string title = std::to_string(status) + " " + ReasonPhrase(status);
  return "<!DOCTYPE html>\r\n<html><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1><p>The server cannot process the request now.</p></body></html>";
}

// A body cut off in the middle, as a server that fails while answering leaves it.
std::string MalformedBody(const TRoute& route) {
  // Each body stops inside an element or a string, so a parser of that format fails; unknown
  // endpoints, whose Page is empty, fall to the order response.
  if (route.Endpoint == "portal") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<MessageCreditHistory>\r\n  "
           "<MessageCredits>\r\n    <Purchase><ID>17</ID><Note>Starter";
  }
  if (route.Endpoint == "subscriptions") return "{\"subscriptionId\": \"sub-";
  if (route.Page == "Report")
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Report>\r\n  <Sta";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<OrderResponse>\r\n  <Status>Acc";
}

TAnswer NotFound() {
  TAnswer answer;
  answer.Status = 404;
  answer.ContentType = "text/html";
  answer.Body = ErrorPage(404);
  return answer;
}

TAnswer MethodNotAllowed() {
  TAnswer answer;
  answer.Status = 405;
  answer.ContentType = "text/html";
  answer.Body = ErrorPage(405);
  return answer;
}

void Apply(const TAnswer& answer, httplib::Response& res) {
  res.status = answer.Status;
  for (const auto& [key, value] : answer.Headers) res.set_header(key, value);
  res.set_content(answer.Body, answer.ContentType);
}

void SendJson(httplib::Response& res, int status, const Json& json) {
  res.status = status;
  // Indent of 2, non-ASCII kept, and invalid UTF-8 replaced instead of throwing, since recorded
  // bodies and answers may hold any bytes.
  res.set_content(json.dump(2, ' ', false, Json::error_handler_t::replace), "application/json");
}

std::string QueryOf(const httplib::Request& req) {
  // Taken from the raw target so the query stays undecoded, as the record keeps it; no '?' gives
  // an empty query.
  const size_t mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

}  // namespace

TSimServer::TSimServer(TSimState& state, const TCertificateFiles& certificate, bool verbose)
    : FState(state), FVerbose(verbose) {
  FServer = std::make_unique<httplib::SSLServer>(certificate.CertFile.c_str(),
                                                 certificate.KeyFile.c_str());
  if (!FServer->is_valid()) {
    throw std::runtime_error("cannot load the certificate " + certificate.CertFile + " and key " +
                             certificate.KeyFile);
  }
  // Held requests (time-out faults) occupy a worker each; keep enough for the others. The
  // library takes ownership of the queue it is given.
  FServer->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Headers and body are written separately; without this, Nagle's algorithm and the client's
  // delayed acknowledgement add 40 ms to every answer.
  FServer->set_tcp_nodelay(true);
  // After 100 requests a kept-alive connection is closed.
  FServer->set_keep_alive_max_count(100);
  // An idle kept-alive connection holds a worker, and a stop waits for it: keep the wait short.
  FServer->set_keep_alive_timeout(1);
  // Bodies up to 64 MiB are read.
  FServer->set_payload_max_length(64u * 1024u * 1024u);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // The ".*" pattern sends every path to Serve; methods other than these four are not registered.
  FServer->Get(".*", handler);
  FServer->Post(".*", handler);
  FServer->Put(".*", handler);
  FServer->Delete(".*", handler);
  // Reached for exceptions that escape Serve, such as from the vendor handlers; such a request
  // never reaches finish, so it is not added to the request log.
  FServer->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        SendJson(res, 500, {{"error", what}});
      });
}

TSimServer::~TSimServer() { Stop(); }

namespace {

// The OpenSSL protocol number of "1.0" .. "1.3"; raises std::invalid_argument for another text.
int TlsVersion(const std::string& version) {
  // Exact text match: "1.2" is accepted, "TLS1.2" or "1.2.0" throws.
  static const std::pair<const char*, int> kVersions[] = {{"1.0", TLS1_VERSION},
                                                          {"1.1", TLS1_1_VERSION},
                                                          {"1.2", TLS1_2_VERSION},
                                                          {"1.3", TLS1_3_VERSION}};
  for (const auto& [name, value] : kVersions) {
    if (version == name) return value;
  }
  throw std::invalid_argument("unknown TLS version " + version + " (1.0, 1.1, 1.2 or 1.3)");
}

}  // namespace

void TSimServer::SetMinimumTls(const std::string& version) {
  // TlsVersion throws before the OpenSSL context is touched.
  if (SSL_CTX_set_min_proto_version(FServer->ssl_context(), TlsVersion(version)) != 1) {
    throw std::runtime_error("cannot require TLS " + version);
  }
}

void TSimServer::SetMaximumTls(const std::string& version) {
  const int value = TlsVersion(version);
  SSL_CTX* context = FServer->ssl_context();
  // OpenSSL's protocol constants grow with the version, so this picks 1.0 and 1.1.
  if (value < TLS1_2_VERSION) {
    // TLS 1.0 and 1.1 sign with SHA-1 and MD5, which every security level above 0 forbids.
    SSL_CTX_set_security_level(context, 0);
    // The cipher list carries @SECLEVEL=0 as well, since a cipher string can set the level again.
    if (SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0") != 1) {
      throw std::runtime_error("cannot offer the ciphers of TLS " + version);
    }
  }
  // Done after the security level is lowered, so a limit below 1.2 still has ciphers it can use.
  if (SSL_CTX_set_max_proto_version(context, value) != 1) {
    throw std::runtime_error("cannot limit TLS to " + version);
  }
}

int TSimServer::Bind(int port) {
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or a value below 1 on failure; bind_to_port
    // returns a bool, mapped to -1. Only the loopback address is bound.
    FPort = FServer->bind_to_any_port("127.0.0.1");
  } else {
    FPort = FServer->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (FPort <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return FPort;
}

// Blocks, accepting connections, until Stop.
void TSimServer::Run() { FServer->listen_after_bind(); }

void TSimServer::Stop() {
  // The stop signal is raised first so delayed and held requests wake and free their workers; the
  // server's stop then ends Run. The destructor also calls Stop.
  FState.Stop().Stop();
  if (FServer) FServer->stop();
}

void TSimServer::Serve(const httplib::Request& req, httplib::Response& res) {
  // A prefix test: control requests skip classification, recording, in-flight counting and faults.
  if (req.path.rfind("/_control/", 0) == 0) return ServeControl(req, res);

  // One snapshot for the whole request: a PUT of the scenario meanwhile does not change what this
  // request sees.
  const auto scenario = FState.Scenario();
  const TRoute route = Classify(*scenario, req.path);
  TRecordedRequest record;
  record.Endpoint = route.Endpoint;
  record.Method = req.method;
  record.Path = req.path;
  record.Query = QueryOf(req);
  record.ContentType = req.get_header_value("Content-Type");
  // req.ssl is null on a plain connection, and SSL_session_reused returns 1 only for a resumed
  // session.
  record.TlsResumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
  record.ClientPort = req.remote_port;
  for (const auto& [name, value] : req.headers) {
    // Authorization is left out of the recorded headers; only its user name is kept, below.
    if (!zel::SameText(name, "Authorization")) record.Headers.emplace_back(name, value);
  }
  const std::string authorization = req.get_header_value("Authorization");
  // Called only for the user name it writes into record.AuthUser; its result is ignored here.
  if (!authorization.empty()) CheckBasicAuth(authorization, "", "", &record.AuthUser);
  // A prefix test, so "application/x-www-form-urlencoded; charset=utf-8" also counts; forms are
  // recorded decoded, other bodies raw.
  const bool isForm = zel::StartsText("application/x-www-form-urlencoded", record.ContentType);
  if (isForm) {
    record.Form = DecodeForm(req.body);
  } else {
    record.Body = req.body;
  }

  // Captures by reference and reads res.body, so it must run after the answer's content is set; it
  // moves the record, so each path calls it once. Status 0 is logged as "no answer".
  auto finish = [&](int status) {
    record.Status = status;
    record.Answer = res.body;
    if (FVerbose) {
      std::cerr << "vx-sim: " << req.method << " " << req.path << " -> "
                << (status ? std::to_string(status) : std::string("no answer"))
                << (record.Fault.empty() ? "" : " [" + record.Fault + "]") << std::endl;
    }
    FState.Requests().Add(std::move(record));
  };

  const std::string* account = FindField(record.Form, "UserName");
  // Requests without a form UserName are counted under the empty account; the counts read
  // afterwards include this request.
  const TInFlight::TTicket inFlight = FState.InFlight().Enter(account ? *account : "");
  record.InFlight = inFlight.All();
  record.InFlightForAccount = inFlight.ForAccount();

  // Fault rules are matched against the raw body, the raw query and each decoded form value,
  // newline-separated: a post "UserName=a%40b" offers both "a%40b" and "a@b".
  std::string content = req.body + "\n" + record.Query;
  for (const auto& field : record.Form) content += "\n" + field.second;
  if (const std::optional<TFaultRule> fault = FState.Faults().Take(route.Endpoint, content)) {
    record.Fault = FaultKindName(fault->Kind);
    switch (fault->Kind) {
      case TFaultKind::Delay:
        // A true result from WaitFor ends the request unanswered with status 0; otherwise the
        // delay has passed and the request is answered normally below.
        if (FState.Stop().WaitFor(fault->DelayMs)) return finish(0);
        break;  // then answer normally
      case TFaultKind::Timeout:
        // The connection is held, then dropped without an answer, so the record keeps status 0.
        HoldUntilClientLeaves(req, fault->HoldMs, FState.Stop());
        DropConnection(req);
        return finish(0);
      case TFaultKind::Status:
        res.status = fault->Status;
        // The fault's own body when given, else an HTML error page for that status; the content
        // type is text/html either way.
        res.set_content(fault->Body.value_or(ErrorPage(fault->Status)), "text/html");
        return finish(fault->Status);
      case TFaultKind::Malformed:
        // Status 200 so the client sees success and must notice the cut body itself.
        res.status = 200;
        res.set_content(fault->Body.value_or(MalformedBody(route)),
                        route.Endpoint == "subscriptions" ? "application/json" : "text/xml");
        return finish(200);
      case TFaultKind::Drop:
        // Recorded first: the client may look at the record as soon as it sees the drop.
        finish(0);
        return DropConnection(req);
    }
  }

  TAnswer answer;
  if (route.Endpoint.rfind("vendor:", 0) == 0) {
    // Vendor pages answer POST only; a page other than "New" is the report page.
    if (req.method != "POST") {
      answer = MethodNotAllowed();
    } else if (route.Page == "New") {
      answer = HandleOrderPost(FState, route.Type, record.Form);
    } else {
      answer = HandleReportRequest(FState, route.Type, record.Form);
    }
  } else if (route.Endpoint == "portal") {
    // The portal answers GET only and gets the undecoded query.
    answer = req.method == "GET" ? HandlePortalRequest(FState, route.Page, record.Query)
                                 : MethodNotAllowed();
  } else if (route.Endpoint == "subscriptions") {
    if (req.method != "POST") {
      answer = MethodNotAllowed();
    } else {
      // The subscription handler gets the raw Authorization header and raw body, and credentials
      // from the same snapshot as the routing.
      TSubscriptionPost post{route.Rest, authorization, record.ContentType, req.body};
      answer = HandleSubscriptionPost(FState.Subscriptions(), scenario->SubscriptionUser,
                                      scenario->SubscriptionPassword, post);
    }
  } else {
    // Unknown paths are answered 404 and still recorded.
    answer = NotFound();
  }
  // Applied before finish so the record's Answer holds this body.
  Apply(answer, res);
  finish(answer.Status);
}

void TSimServer::ServeControl(const httplib::Request& req, httplib::Response& res) {
  // The part after the prefix: "/_control/orders/42/report" gives "orders/42/report".
  const std::string what = req.path.substr(std::string("/_control/").size());
  const std::string& method = req.method;
  auto body = [&req]() {
    // An empty body counts as {}, so value() defaults apply: an empty POST to advance moves the
    // clock by 0.
    if (req.body.empty()) return Json::object();
    return Json::parse(req.body);  // a parse error becomes a 500 through the exception handler
  };
  // A std::exception from any branch, including a parse error from body() or a malformed scenario,
  // is answered 400 with its message.
  try {
    if (what == "status" && method == "GET") {
      const auto scenario = FState.Scenario();
      return SendJson(res, 200,
                      {{"port", FPort},
                       {"vendor_path", scenario->VendorPath},
                       {"portal_path", scenario->PortalPath},
                       {"subscription_path", scenario->SubscriptionPath},
                       {"orders", FState.Orders().Count()},
                       {"subscriptions", FState.Subscriptions().Count()},
                       {"skipped_seconds", FState.Skipped()},
                       {"in_flight", FState.InFlight().ToJson()}});
    }
    if (what == "requests" && method == "GET")
      return SendJson(res, 200, FState.Requests().ToJson());
    if (what == "requests" && method == "DELETE") {
      FState.Requests().Clear();
      // The in-flight counts are reset together with the log.
      FState.InFlight().Clear();
      return SendJson(res, 200, {{"cleared", true}});
    }
    if (what == "orders" && method == "GET") return SendJson(res, 200, FState.Orders().ToJson());
    // The order id is one path segment, without slashes.
    static const std::regex kOrderReport(R"(orders/([^/]+)/report)");
    std::smatch match;
    if (method == "POST" && std::regex_match(what, match, kOrderReport)) {
      // Parsed before the order is looked up, so a malformed body is answered 400 even for an
      // unknown id.
      TTimeline timeline = TimelineFromJson(body());
      const double now = FState.Now();
      const bool found = FState.Orders().Update(match[1].str(), [&](TOrder& order) {
        // Steps count from now: a single step without "after" is in force at once.
        for (auto& step : timeline) step.After += now - order.AcceptedAt;
        order.Timeline = timeline;
      });
      if (!found) return SendJson(res, 404, {{"error", "no order " + match[1].str()}});
      return SendJson(res, 200, OrderToJson(*FState.Orders().Find(match[1].str())));
    }
    if (what == "faults" && method == "GET") return SendJson(res, 200, FState.Faults().ToJson());
    if (what == "faults" && method == "POST") {
      const Json json = body();
      // An array adds each fault in turn, an object adds one; the answer lists every fault in
      // force.
      if (json.is_array()) {
        for (const auto& item : json) FState.Faults().Add(FaultFromJson(item));
      } else {
        FState.Faults().Add(FaultFromJson(json));
      }
      return SendJson(res, 200, FState.Faults().ToJson());
    }
    if (what == "faults" && method == "DELETE") {
      FState.Faults().Clear();
      return SendJson(res, 200, Json::array());
    }
    if (what == "advance" && method == "POST") {
      const double seconds = body().value("seconds", 0.0);
      // Negative values are refused, so Skipped never decreases.
      if (seconds < 0) return SendJson(res, 400, {{"error", "the clock only moves forward"}});
      FState.Advance(seconds);
      return SendJson(res, 200, {{"skipped_seconds", FState.Skipped()}});
    }
    if (what == "scenario" && method == "GET") {
      return SendJson(res, 200, ScenarioToJson(*FState.Scenario()));
    }
    if (what == "scenario" && method == "PUT") {
      const Json json = body();
      // Edits a copy of the snapshot; if ApplyScenarioJson throws, neither the scenario nor the
      // fault table has changed.
      TScenario next = *FState.Scenario();
      ApplyScenarioJson(next, json);
      // The live fault table is replaced only when the PUT has "faults"; faults added by POST
      // otherwise stay.
      if (json.contains("faults")) {
        FState.Faults().Clear();
        for (const auto& fault : next.Faults) FState.Faults().Add(fault);
      }
      // Later requests see the new scenario; requests already running keep their snapshot.
      FState.SetScenario(next);
      return SendJson(res, 200, ScenarioToJson(next));
    }
    if (what == "subscriptions" && method == "GET") {
      return SendJson(res, 200, FState.Subscriptions().ToJson());
    }
    if (what == "shutdown" && method == "POST") {
      // The answer is set before the callback runs; without a callback set, the request is only
      // answered.
      SendJson(res, 200, {{"stopping", true}});
      if (FShutdownRequest) FShutdownRequest();
      return;
    }
    // Also the answer for a known name with the wrong method.
    SendJson(res, 404, {{"error", "unknown control request " + method + " " + req.path}});
  } catch (const std::exception& e) {
    SendJson(res, 400, {{"error", e.what()}});
  }
}

}  // namespace vxsim
