// The service's figures as Prometheus metrics: what the exposition holds after the cycle's and
// the engine's reports.
#include "msgservice/metrics/prometheus_metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/metrics/exposition.h"
#include "zelkit/core/version.h"

namespace vx {
namespace {

using vxtest::metrics::ParseExposition;
using vxtest::metrics::TExposition;

// A series and its value afterwards; nullopt: the exposition has no such series.
struct TSeries {
  // The series as the exposition prints it: the metric name with its labels in the exposition's
  // own label order, so the text must match character for character.
  std::string series;
  // An absent series and a series at zero are told apart here. Order counters appear only once
  // something is counted. Step series exist at 0 from the start.
  std::optional<double> value;
};

// Looks each series up in the parsed exposition and compares the optional values. A series that
// should be absent fails if it appears, and the other way round. The series text is streamed so a
// failing entry names itself.
void ExpectSeries(const TExposition& exposition, const std::vector<TSeries>& expected) {
  for (const TSeries& s : expected) {
    EXPECT_EQ(exposition.Value(s.series), s.value) << s.series;
  }
}

// Each outcome adds to the posted family and to its own family, per practice and kind. For
// 2001/voice the three calls give posted 3, accepted 2 and refused 1, while failed never gets a
// series.
TEST(PrometheusMetrics, OrdersReportsConfirmationsAndCreditsAreCounted) {
  TPrometheusMetrics metrics;
  // The same practice, kind and outcome twice: both calls land in one series, so accepted for
  // 2001/voice reads 2.
  metrics.OrderPosted(2001, TMessageKind::kVoice, TOrderOutcome::kAccepted);
  metrics.OrderPosted(2001, TMessageKind::kVoice, TOrderOutcome::kAccepted);
  metrics.OrderPosted(2001, TMessageKind::kVoice, TOrderOutcome::kRefused);
  metrics.OrderPosted(2002, TMessageKind::kText, TOrderOutcome::kFailed);
  // Broadcast shares practice 2002 with the text order but is a separate kind label, so
  // text/accepted stays absent.
  metrics.OrderPosted(2002, TMessageKind::kBroadcast, TOrderOutcome::kAccepted);
  // Reports carry no practice label, only kind and outcome; two left-message voice reports read 2.
  metrics.ReportReceived(TMessageKind::kVoice, TReportOutcome::kLeftMessage);
  metrics.ReportReceived(TMessageKind::kVoice, TReportOutcome::kLeftMessage);
  metrics.ReportReceived(TMessageKind::kEmail, TReportOutcome::kNoReport);
  // Statuses are mapped to snake_case labels, "Self-confirmed" to self_confirmed, and the count is
  // added, not 1 per call.
  metrics.ConfirmationsWritten("Self-confirmed", 2);
  // A count of 0 creates no series: left_message is expected absent.
  metrics.ConfirmationsWritten("Left message", 0);
  // A status the closed set does not know never becomes a label of its own.
  metrics.ConfirmationsWritten("Call Ann back at 555 0101", 1);
  // Credits add up: 1 + 1 gives vx_message_credits_recorded_total 2.
  metrics.CreditsRecorded(1);
  metrics.CreditsRecorded(1);
  // These two are gauges set to the figure given; they expose 2 and 3 as passed.
  metrics.KeptAcceptancesWaiting(2);
  metrics.JournalPendingAcceptances(3);

  // Parsed once so all expected series are read from one snapshot of the text.
  const TExposition exposition = ParseExposition(metrics.Exposition());
  ExpectSeries(exposition,
               {
                   {R"(vx_orders_posted_total{kind="voice",vx_id="2001"})", 3},
                   {R"(vx_orders_accepted_total{kind="voice",vx_id="2001"})", 2},
                   {R"(vx_orders_refused_total{kind="voice",vx_id="2001"})", 1},
                   {R"(vx_orders_failed_total{kind="voice",vx_id="2001"})", std::nullopt},
                   {R"(vx_orders_posted_total{kind="text",vx_id="2002"})", 1},
                   {R"(vx_orders_failed_total{kind="text",vx_id="2002"})", 1},
                   {R"(vx_orders_accepted_total{kind="text",vx_id="2002"})", std::nullopt},
                   {R"(vx_orders_accepted_total{kind="broadcast",vx_id="2002"})", 1},
                   {R"(vx_delivery_reports_total{kind="voice",outcome="left_message"})", 2},
                   {R"(vx_delivery_reports_total{kind="email",outcome="no_report"})", 1},
                   {R"(vx_confirmations_written_total{status="self_confirmed"})", 2},
                   {R"(vx_confirmations_written_total{status="left_message"})", std::nullopt},
                   {R"(vx_confirmations_written_total{status="other"})", 1},
                   {"vx_message_credits_recorded_total", 2},
                   {"vx_kept_acceptances", 2},
                   {"vx_journal_pending_acceptances", 3},
                   {std::string(R"(vx_build_info{version=")") + zel::kProductVersion + R"("})", 1},
               });
  // Searches the raw text rather than parsed series, so the free-form status must not leak into
  // any label, help text or value.
  EXPECT_EQ(metrics.Exposition().find("555"), std::string::npos);
}

// A visit that reaches the database after a failed one counts a reconnect; each failed visit
// counts a failure. Up holds the last visit's result. Practice 2002 (ok, fail, fail, ok) gives
// failures 2, reconnects 1, up 1. Practice 2001 never fails, so both counters stay absent rather
// than zero.
TEST(PrometheusMetrics, VisitsCountFailuresAndReconnectsPerPractice) {
  TPrometheusMetrics metrics;
  // 2001 always answers; 2002 fails twice and answers again; 2003 fails on its first visit.
  const std::pair<int32_t, bool> visits[] = {{2001, true},  {2002, true},  {2003, false},
                                             {2002, false}, {2002, false}, {2002, true},
                                             {2001, true}};
  // Visits are fed in array order, which decides the reconnects: 2002's second success follows two
  // failures.
  for (const auto& [vxId, reached] : visits) metrics.PracticeVisited(vxId, reached);

  ExpectSeries(ParseExposition(metrics.Exposition()),
               {
                   {R"(vx_practice_database_up{vx_id="2001"})", 1},
                   {R"(vx_database_failures_total{vx_id="2001"})", std::nullopt},
                   {R"(vx_database_reconnects_total{vx_id="2001"})", std::nullopt},
                   {R"(vx_practice_database_up{vx_id="2002"})", 1},
                   {R"(vx_database_failures_total{vx_id="2002"})", 2},
                   {R"(vx_database_reconnects_total{vx_id="2002"})", 1},
                   {R"(vx_practice_database_up{vx_id="2003"})", 0},
                   {R"(vx_database_failures_total{vx_id="2003"})", 1},
                   {R"(vx_database_reconnects_total{vx_id="2003"})", std::nullopt},
               });
}

// Gauges keep only the last value per label set. Histograms record count, sum and cumulative
// buckets. Tick: 0.2 + 1.5 gives sum 1.7 and count 2. Only 0.2 falls in le="0.25", and +Inf holds
// both.
TEST(PrometheusMetrics, GaugesHoldTheLastFigureAndHistogramsEveryObservation) {
  TPrometheusMetrics metrics;
  metrics.QueueMeasured(2001, TMessageKind::kEmail, 3, 5400);
  metrics.QueueMeasured(2001, TMessageKind::kVoice, 1, 60);
  // The email queue's earlier 3 messages / 5400 s are replaced by 0 / 0. The series stays at 0
  // rather than vanishing.
  metrics.QueueMeasured(2001, TMessageKind::kEmail, 0, 0);  // the queue emptied
  metrics.PoolSessions(9, 2);
  // Open and idle are replaced by the second call: 8 and 6, not 9 and 2 or sums.
  metrics.PoolSessions(8, 6);
  metrics.TickEnded(0.2);
  metrics.TickEnded(1.5);
  metrics.StepEnded(TCycleStep::kDispatch, 0.02, false);
  // Both dispatch steps are timed (count 2), and one of the two flags gives failures 1.
  metrics.StepEnded(TCycleStep::kDispatch, 0.03, true);
  metrics.WebRequestEnded(TWebService::kVendor, "VTNew.aspx", 0.3, true);
  // A request ending with false is not timed: VTReport.aspx has no duration series, only a
  // transport failure of 1.
  metrics.WebRequestEnded(TWebService::kVendor, "VTReport.aspx", 12, false);
  // The service label separates portal requests from vendor ones; the endpoint is kept as given.
  metrics.WebRequestEnded(TWebService::kPortal, "message_credit_history.aspx", 0.05, true);

  const TExposition exposition = ParseExposition(metrics.Exposition());
  ExpectSeries(
      exposition,
      {
          {R"(vx_queue_messages{kind="email",vx_id="2001"})", 0},
          {R"(vx_queue_oldest_age_seconds{kind="email",vx_id="2001"})", 0},
          {R"(vx_queue_messages{kind="voice",vx_id="2001"})", 1},
          {R"(vx_queue_oldest_age_seconds{kind="voice",vx_id="2001"})", 60},
          {"vx_pool_sessions_open", 8},
          {"vx_pool_sessions_idle", 6},
          {"vx_tick_duration_seconds_count", 2},
          {"vx_tick_duration_seconds_sum", 1.7},
          {R"(vx_tick_duration_seconds_bucket{le="0.25"})", 1},
          {R"(vx_tick_duration_seconds_bucket{le="+Inf"})", 2},
          {R"(vx_step_duration_seconds_count{step="dispatch"})", 2},
          {R"(vx_step_failures_total{step="dispatch"})", 1},
          // Every step's series exist from the start, so that rates are known before a failure.
          {R"(vx_step_duration_seconds_count{step="standing_orders"})", 0},
          {R"(vx_step_failures_total{step="pending_events"})", 0},
          {R"(vx_http_request_duration_seconds_count{endpoint="VTNew.aspx",service="vendor"})", 1},
          {R"(vx_http_request_duration_seconds_bucket{endpoint="VTNew.aspx",service="vendor",le="0.25"})",
           0},
          {R"(vx_http_request_duration_seconds_bucket{endpoint="VTNew.aspx",service="vendor",le="0.5"})",
           1},
          {R"(vx_http_request_duration_seconds_count{endpoint="VTReport.aspx",service="vendor"})",
           std::nullopt},
          {R"(vx_http_transport_failures_total{endpoint="VTReport.aspx",service="vendor"})", 1},
          {R"(vx_http_request_duration_seconds_count{endpoint="message_credit_history.aspx",service="portal"})",
           1},
      });
}

// Each family of the table must have a TYPE line of the right kind and a HELP line. The exposition
// must hold no vx_ family the table lacks.
TEST(PrometheusMetrics, EveryMetricHasItsTypeAndAHelpText) {
  TPrometheusMetrics metrics;
  // Every family with a series, so that the exposition lists it.
  metrics.OrderPosted(1, TMessageKind::kVoice, TOrderOutcome::kAccepted);
  // One call per outcome so accepted, refused and failed each get a series and hence their TYPE
  // and HELP lines.
  metrics.OrderPosted(1, TMessageKind::kVoice, TOrderOutcome::kRefused);
  metrics.OrderPosted(1, TMessageKind::kVoice, TOrderOutcome::kFailed);
  metrics.ReportReceived(TMessageKind::kVoice, TReportOutcome::kSent);
  metrics.ConfirmationsWritten("Confirmed", 1);
  metrics.CreditsRecorded(1);
  metrics.QueueMeasured(1, TMessageKind::kVoice, 1, 1);
  metrics.WebRequestEnded(TWebService::kVendor, "VTNew.aspx", 1, true);
  // A failed request gives the transport-failure family a series next to the histogram.
  metrics.WebRequestEnded(TWebService::kVendor, "VTNew.aspx", 1, false);
  metrics.PracticeVisited(1, false);
  // A failure then a success gives both the failures and the reconnects counter a series.
  metrics.PracticeVisited(1, true);
  const std::pair<const char*, const char*> families[] = {
      {"vx_build_info", "gauge"},
      {"vx_tick_duration_seconds", "histogram"},
      {"vx_step_duration_seconds", "histogram"},
      {"vx_step_failures_total", "counter"},
      {"vx_orders_posted_total", "counter"},
      {"vx_orders_accepted_total", "counter"},
      {"vx_orders_refused_total", "counter"},
      {"vx_orders_failed_total", "counter"},
      {"vx_delivery_reports_total", "counter"},
      {"vx_confirmations_written_total", "counter"},
      {"vx_message_credits_recorded_total", "counter"},
      {"vx_queue_messages", "gauge"},
      {"vx_queue_oldest_age_seconds", "gauge"},
      {"vx_http_request_duration_seconds", "histogram"},
      {"vx_http_transport_failures_total", "counter"},
      {"vx_database_failures_total", "counter"},
      {"vx_database_reconnects_total", "counter"},
      {"vx_practice_database_up", "gauge"},
      {"vx_pool_sessions_open", "gauge"},
      {"vx_pool_sessions_idle", "gauge"},
      {"vx_kept_acceptances", "gauge"},
      {"vx_journal_pending_acceptances", "gauge"},
  };
  const std::string text = metrics.Exposition();
  const TExposition exposition = ParseExposition(text);
  for (const auto& [name, type] : families) {
    // A family with no TYPE line reads as "(none)", so the failure shows the name instead of
    // throwing from at().
    EXPECT_EQ(exposition.Types.count(name) ? exposition.Types.at(name) : "(none)", type) << name;
    // The trailing space stops a longer family name from matching a shorter one's HELP line.
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
  }
  size_t ours = 0;
  // rfind with position 0 is a starts-with test, counting every vx_ family that has a TYPE.
  for (const auto& [name, type] : exposition.Types) ours += name.rfind("vx_", 0) == 0;
  // With each table name checked above, an equal count (22) means the exposition has no family
  // beyond the table.
  EXPECT_EQ(ours, std::size(families)) << "a family of the exposition is missing from the table";
}

}  // namespace
}  // namespace vx
