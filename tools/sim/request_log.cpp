/*
 * Keeps an in-memory list of the requests the simulator received and shows it as JSON or as a
 * per-endpoint count summary. Add trims the body and answer, stamps the time and takes the next
 * sequence number. ToJson, Summary and Clear all work under the same mutex. Clear empties the list
 * but leaves FNextSeq counting on, so sequence numbers are never reused within a run.
 */
#include "tools/sim/request_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace vxsim {

namespace {

// Caps in bytes: 64 KiB for a request body and 8 KiB for the stored answer; longer ones are cut.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxAnswer = 8 * 1024;

}  // namespace

std::string UtcNowIso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const time_t seconds = system_clock::to_time_t(now);
  // to_time_t drops the sub-second part, so it is recovered as the epoch milliseconds modulo 1000;
  // a count ending in 123 prints as ".123".
  const long millis =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  tm parts{};
  // The POSIX re-entrant form fills the caller's tm in UTC rather than a shared static one.
  gmtime_r(&seconds, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; the trailing Z marks UTC.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

void TRequestLog::Add(TRecordedRequest record) {
  // Trimming and time-stamping happen before the lock is taken. The time is therefore when Add
  // ran, and two records can carry times out of sequence order.
  if (record.Body.size() > kMaxBody) record.Body.resize(kMaxBody);
  if (record.Answer.size() > kMaxAnswer) record.Answer.resize(kMaxAnswer);
  record.Time = UtcNowIso();
  std::lock_guard lock(FMutex);
  // The number is assigned under the lock, so sequence order always matches list order.
  record.Seq = FNextSeq++;
  FRecords.push_back(std::move(record));
}

void TRequestLog::Clear() {
  std::lock_guard lock(FMutex);
  FRecords.clear();
}

Json TRequestLog::ToJson() const {
  std::lock_guard lock(FMutex);
  Json list = Json::array();
  for (const auto& r : FRecords) {
    Json item = {{"seq", r.Seq},
                 {"time", r.Time},
                 {"endpoint", r.Endpoint},
                 {"method", r.Method},
                 {"path", r.Path},
                 {"query", r.Query},
                 {"content_type", r.ContentType},
                 {"auth_user", r.AuthUser}};
    Json headers = Json::array();
    // Headers and form fields become two-element [name, value] arrays in the containers' iteration
    // order.
    for (const auto& [name, value] : r.Headers) headers.push_back(Json::array({name, value}));
    item["headers"] = headers;
    Json form = Json::array();
    for (const auto& [name, value] : r.Form) form.push_back(Json::array({name, value}));
    item["form"] = form;
    item["body"] = r.Body;
    item["status"] = r.Status;
    item["fault"] = r.Fault;
    item["answer"] = r.Answer;
    item["tls_resumed"] = r.TlsResumed;
    item["client_port"] = r.ClientPort;
    item["in_flight"] = r.InFlight;
    item["in_flight_for_account"] = r.InFlightForAccount;
    list.push_back(item);
  }
  return list;
}

std::string TRequestLog::Summary() const {
  std::lock_guard lock(FMutex);
  std::map<std::string, std::map<std::string, int>> counts;
  for (const auto& r : FRecords) {
    // A fault text wins over the status, and status 0 is reported as "no answer". The counts come
    // out sorted by endpoint and then by label because they are kept in std::map.
    const std::string outcome = !r.Fault.empty() ? "fault " + r.Fault
                                : r.Status == 0  ? "no answer"
                                                 : std::to_string(r.Status);
    ++counts[r.Endpoint][outcome];
  }
  std::ostringstream out;
  out << "requests received: " << FRecords.size() << "\n";
  for (const auto& [endpoint, outcomes] : counts) {
    out << "  " << endpoint << ":";
    for (const auto& [outcome, count] : outcomes) out << " " << outcome << " x" << count;
    out << "\n";
  }
  return out.str();
}

}  // namespace vxsim
