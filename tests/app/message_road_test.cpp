// The road of patient messages through the real program: VX_Msg_Service --config X --ticks N
// over a master and several practices (embedded Firebird and MariaDB), with vx-sim as the
// vendor. Judged by the practices' tables, the simulator's record of requests and the log.
#include "tests/app/message_road.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "msgservice/engine/order_documents.h"
#include "tests/support/refused_writes.h"
#include "tests/support/sim_process.h"
#include "tests/support/workers_param.h"
#include "zelkit/core/date_time.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/data/aes_cryptographic.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::RefusedWrites;
using vxtest::TSimProcess;
using vxtest::app::FormNames;
using vxtest::app::FormValue;
using vxtest::app::Tag;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using zel::TDateTime;

// US daylight saving time as the vendor's send windows count it: strictly between 00:00 of the
// second Sunday of March and 00:00 of the first Sunday of November.
bool UsDaylightSaving(TDateTime now) {
  const int year = now.Decode().year;
  auto nthSunday = [year](int month, int n) {
    int found = 0;
    for (int day = 1; day <= 31; ++day) {
      if (TDateTime::FromParts(year, month, day).Decode().dayOfWeek == 1 && ++found == n) {
        return TDateTime::FromParts(year, month, day);
      }
    }
    return TDateTime();
  };
  return now > nthSunday(3, 2) && now < nthSunday(11, 1);
}

// The minutes ("hh:nn") and dates of a run, so that a document stamped during it can be matched.
struct TRunWindow {
  TDateTime from, to;
  std::set<std::string> Stamps(const char* format) const {
    std::set<std::string> stamps;
    for (TDateTime t = from; t <= to + zel::Minutes(1); t = t + zel::Minutes(1)) {
      stamps.insert(zel::FormatDateTime(format, t));
    }
    return stamps;
  }
};

// Over (the master's engine, the workers that serve the practices).
class MessageRoadTest : public testing::TestWithParam<std::tuple<Engine, int>> {
 protected:
  void SetUp() override {
    for (Engine e : {MasterEngine(), Engine::Firebird}) {
      if (std::string why = vxtest::Unavailable(e); !why.empty()) GTEST_SKIP() << why;
    }
    road_ = std::make_unique<TMessageRoad>(MasterEngine());
    road_->Binary().Site().AppendConfig("Workers=" + std::to_string(std::get<1>(GetParam())) +
                                        "\n");
  }
  Engine MasterEngine() const { return std::get<0>(GetParam()); }
  void TearDown() override { road_.reset(); }

  // A practice; `password` (when given) replaces the one its registration stores.
  TPractice& AddPractice(Engine engine, const std::string& password = {}) {
    return road_->AddPractice(engine, std::nullopt, password);
  }
  // Runs the program for `ticks` ticks and returns the window it ran in (host clock).
  TRunWindow Run(int ticks) {
    TRunWindow window{TDateTime::Now(), {}};
    road_->Run(ticks);
    window.to = TDateTime::Now();
    return window;
  }
  nlohmann::json Requests() { return road_->Requests(); }
  std::vector<nlohmann::json> Posts() { return road_->Posts(); }
  std::vector<nlohmann::json> PostsHolding(const std::string& text) {
    return road_->PostsHolding(text);
  }

  std::unique_ptr<TMessageRoad> road_;
};

// The order documents of a practice whose client is 5 hours west of UTC, exactly as posted.
std::string TelephoneOrder(const std::string& phone, bool dst) {
  return "<Orders><Order Type=\"VT\"><Phone>1" + phone + "</Phone><CallerID></CallerID><StopTime>" +
         (dst ? "22:00" : "21:00") + "</StopTime><RestartTime>" + (dst ? "10:00" : "09:00") +
         "</RestartTime><Documents><Document><DocumentType>Live</DocumentType><DocumentID/>"
         "<DocumentName>live.txt</DocumentName><DocumentBinary>SGVsbG8=</DocumentBinary>"
         "</Document><Document><DocumentType>Message</DocumentType><DocumentID/>"
         "<DocumentName>message.txt</DocumentName><DocumentBinary>Qnll</DocumentBinary>"
         "</Document></Documents><HotOne>STOP</HotOne><HotTwo></HotTwo><HotThree/><HotFour/>"
         "<HotFive/><HotSix/><HotSeven/><HotEight/><HotNine/><HotZero/><HotStar/><HotPound/>"
         "</Order></Orders>";
}
std::string EmailOrder(const std::string& address) {
  return "<Orders><Order Type=\"ET\"><EmailTo>" + address +
         "</EmailTo><EmailFrom></EmailFrom><DisplayName></DisplayName><EmailReplyTo>"
         "</EmailReplyTo><EmailSubject>Visit</EmailSubject><HtmlFile/><HtmlID/><HTMLBinary/>"
         "<TextFile>message.txt</TextFile><TextID/><TextBinary>SGVsbG8=</TextBinary><RtfFile/>"
         "<RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/><ReplaceLink>No</ReplaceLink>"
         "<IsForward>No</IsForward><IsUnsubscribe>No</IsUnsubscribe><Attachments><Attachment>"
         "<AttachmentID/><AttachmentName/><AttachmentBinary/></Attachment></Attachments>"
         "</Order></Orders>";
}
std::string TextOrder(const std::string& phone, const std::string& date, const std::string& time,
                      bool dst) {
  return "<Orders><Order Type=\"MT\"><ShortCode>95664</ShortCode><CellPhoneNumber>1" + phone +
         "</CellPhoneNumber><Date>" + date + "</Date><Time>" + time + "</Time><StopTime>" +
         (dst ? "23:00" : "22:00") + "</StopTime><RestartTime>" + (dst ? "09:00" : "08:00") +
         "</RestartTime><OverType>truncate</OverType><MessageFile/><MessageID/>"
         "<Message>Hello</Message></Order></Orders>";
}
std::string BroadcastOrder(const std::string& listBase64, const std::string& date,
                           const std::string& time) {
  return "<Orders><Order Type=\"EB\"><Project>Broadcast: Closed Friday</Project><BillCode/>"
         "<Date>" +
         date + "</Date><Time>" + time +
         "</Time><DisplayName>Front desk</DisplayName><From>front@clinic.example</From>"
         "<Subject>Closed Friday</Subject><ReplyTo>front@clinic.example</ReplyTo>"
         "<Forward>No</Forward><ReplaceLink>No</ReplaceLink><Unsubscribe>Yes</Unsubscribe>"
         "<NumberOfRedials>0</NumberOfRedials><NumberOfResends>2</NumberOfResends>"
         "<ResendInterval>3 Hours</ResendInterval><ListID/><ListName>email.csv</ListName>"
         "<ListBinary>" +
         listBase64 +
         "</ListBinary><EmailField>Email</EmailField><HtmlFile/><HtmlID/><HTMLBinary/>"
         "<TextFile>message.txt</TextFile><TextID/><TextBinary>SGVsbG8=</TextBinary><RtfFile/>"
         "<RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/><Attachments><Attachment>"
         "<AttachmentID/><AttachmentName/><AttachmentBinary/></Attachment></Attachments>"
         "<Proofs><Proof/></Proofs><AutoLaunch>Yes</AutoLaunch></Order></Orders>";
}

// Queued to posted to accepted, for a telephone call, an e-mail, a text and a broadcast in each
// of three practices (two on the master's engine, one on the other when it is available).
TEST_P(MessageRoadTest, EveryKindOfMessageIsPostedOnceAndAccepted) {
  const Engine other = MasterEngine() == Engine::Firebird ? Engine::MariaDB : Engine::Firebird;
  AddPractice(MasterEngine());
  AddPractice(MasterEngine());
  if (vxtest::Unavailable(other).empty()) AddPractice(other);
  // Base64 of "Email\r\nann<n>@clinic.example" for n = 1, 2, 3.
  const std::map<int, std::string> lists = {{1, "RW1haWwNCmFubjFAY2xpbmljLmV4YW1wbGU="},
                                            {2, "RW1haWwNCmFubjJAY2xpbmljLmV4YW1wbGU="},
                                            {3, "RW1haWwNCmFubjNAY2xpbmljLmV4YW1wbGU="}};
  for (const TPractice& p : road_->Practices()) {
    TMessageRoad::Queue(p, 1, "HOME_PHONE", p.Phone(1), "Visit", "{REMIND-1}");
    TMessageRoad::Queue(p, 2, "WORK_EMAIL", p.Mail());
    TMessageRoad::Queue(p, 3, "CELL_TEXT", p.Phone(3));
    TMessageRoad::Queue(p, 4, "HOME_PHONE", p.Phone(4));
    TMessageRoad::QueueBroadcast(p, 1, p.Mail());
    TMessageRoad::LinkAppointment(p, 11, "{REMIND-1}");
  }
  // The vendor's web server fails the first post of practice 1's second call; it is posted again
  // by the next dispatching tick.
  road_->Sim().AddFault({{"endpoint", "vendor:VT:New"},
                         {"kind", "status"},
                         {"status", 500},
                         {"times", 1},
                         {"match", "<Phone>1" + road_->Practices()[0].Phone(4) + "<"}});

  const TRunWindow window = Run(1);  // tick 0: every step, dispatch included
  EXPECT_EQ(TMessageRoad::Record(road_->Practices()[0], "MSGCTR_ARCHIVE", 4), "0|<null>");
  EXPECT_EQ(road_->Practices()[0].db->Rows("SELECT ERROR_MESSAGE FROM MSGCTR_ARCHIVE WHERE ID = 4"),
            std::vector<std::string>{"Communication Error"});
  const bool dst = UsDaylightSaving(TDateTime::Now());
  const auto dates = window.Stamps("yyyy-mm-dd");
  const auto times = window.Stamps("hh:nn");

  for (const TPractice& p : road_->Practices()) {
    SCOPED_TRACE("practice " + std::to_string(p.number));
    struct Expected {
      std::string table;
      int id;
      std::string holding;  // text that only this record's order holds
    };
    const std::vector<Expected> records = {{"MSGCTR_ARCHIVE", 1, "<Phone>1" + p.Phone(1) + "<"},
                                           {"MSGCTR_ARCHIVE", 2, "<EmailTo>" + p.Mail() + "<"},
                                           {"MSGCTR_ARCHIVE", 3, p.Phone(3)},
                                           {"MSGCTR_BROADCAST", 1, lists.at(p.number)}};
    for (const Expected& r : records) {
      const auto posts = PostsHolding(r.holding);
      ASSERT_EQ(posts.size(), 1u) << r.table << " " << r.id << ": posted once";
      const nlohmann::json& post = posts.front();
      EXPECT_EQ(FormNames(post),
                (std::vector<std::string>{"UserName", "UserPassword", "XMLPost", "PostWay"}));
      EXPECT_EQ(FormValue(post, "UserName"), "vxdemo");
      EXPECT_EQ(FormValue(post, "UserPassword"), "vxdemo-pass");
      EXPECT_EQ(FormValue(post, "PostWay"), "sync");
      const std::string answer = post.value("answer", std::string());
      std::string id = Tag(answer, "<transactionID>");
      if (id.empty()) id = Tag(answer, "<OrderID>");
      ASSERT_FALSE(id.empty()) << answer;
      EXPECT_EQ(TMessageRoad::Record(p, r.table, r.id), "1|" + id) << r.table << " " << r.id;

      const std::string xml = FormValue(post, "XMLPost");
      const std::string stampedDate = Tag(xml, "<Date>"), stampedTime = Tag(xml, "<Time>");
      std::string expected;
      if (r.id == 1 && r.table == "MSGCTR_ARCHIVE") expected = TelephoneOrder(p.Phone(1), dst);
      if (r.id == 2) expected = EmailOrder(p.Mail());
      if (r.id == 3) expected = TextOrder(p.Phone(3), stampedDate, stampedTime, dst);
      if (r.table == "MSGCTR_BROADCAST") {
        expected = BroadcastOrder(lists.at(p.number), stampedDate, stampedTime);
      }
      EXPECT_EQ(xml, expected);
      if (r.id == 3 || r.table == "MSGCTR_BROADCAST") {
        EXPECT_TRUE(dates.count(stampedDate)) << stampedDate;
        EXPECT_TRUE(times.count(stampedTime)) << stampedTime;
      }
    }
    // The accepted reminder's appointment shows the delivery attempt; the send date is the
    // client's time of the run.
    EXPECT_EQ(p.db->Rows("SELECT CONFIRM_STATUS FROM SCHEDULE WHERE UNIQKEY = 11"),
              std::vector<std::string>{"Attempting delivery"});
    const auto sent = p.db->Rows(
        "SELECT COUNT(*) FROM MSGCTR_ARCHIVE WHERE STAGE = 1 AND "
        "SENT_DATE IS NOT NULL");
    EXPECT_EQ(sent, std::vector<std::string>{p.number == 1 ? "3" : "4"});
  }

  // The next dispatching tick (3) posts the failed call and nothing else again.
  road_->SetLastTick(2);
  const size_t postsBefore = Posts().size();
  Run(1);
  EXPECT_EQ(Posts().size(), postsBefore + 1);
  EXPECT_EQ(PostsHolding("<Phone>1" + road_->Practices()[0].Phone(4) + "<").size(), 1u);
  EXPECT_EQ(TMessageRoad::Record(road_->Practices()[0], "MSGCTR_ARCHIVE", 4).substr(0, 2), "1|");
}

// Each tick ends with one INFO line of what it did: the practices whose database it reached, the
// orders the vendor accepted and refused, the delivery reports written, and the failures (a post
// without a usable answer, a practice whose database cannot be reached).
TEST_P(MessageRoadTest, EachTickSaysWhatItDid) {
  const TPractice& first = AddPractice(MasterEngine());
  const TPractice& second = AddPractice(MasterEngine());
  road_->Binary().Site().AddMissingClient("Gone", 2999, vxtest::app::kProduct);
  TMessageRoad::Queue(first, 1, "HOME_PHONE", first.Phone(1));
  TMessageRoad::Queue(first, 2, "HOME_PHONE", first.Phone(2));
  TMessageRoad::Queue(second, 1, "WORK_EMAIL", second.Mail());
  road_->Sim().AddFault({{"endpoint", "vendor:VT:New"},
                         {"kind", "status"},
                         {"status", 500},
                         {"times", 1},
                         {"match", "<Phone>1" + first.Phone(2) + "<"}});
  Run(2);  // tick 0 dispatches, tick 1 does not
  const std::regex line(
      "Tick ([0-9]+) ended after [0-9]+\\.[0-9]{3} s: ([0-9]+) practices served, ([0-9]+) orders "
      "posted, ([0-9]+) refused, ([0-9]+) reports written, ([0-9]+) failures");
  // The steps that failed in each tick, as their ERROR lines say (the missing practice's).
  const std::vector<std::string> stepFailures = {
      "Failed to process pending events: ", "Failed while fetching status reports: ",
      "Failed to process Unsent Messages: ", "Failed while checking for new message credits: ",
      "Failed while creating tasks for future appointments: "};
  std::vector<std::string> ticks;
  std::vector<int> failedSteps;
  int failedInTick = 0;
  for (const std::string& m : road_->Binary().Messages()) {
    for (const std::string& prefix : stepFailures) failedInTick += m.rfind(prefix, 0) == 0;
    std::smatch match;
    if (!std::regex_match(m, match, line)) continue;
    ticks.push_back(match[1].str() + ": " + match[2].str() + " served, " + match[3].str() +
                    " posted, " + match[4].str() + " refused, " + match[5].str() + " reports, " +
                    match[6].str() + " failures");
    failedSteps.push_back(failedInTick);
    failedInTick = 0;
  }
  ASSERT_EQ(failedSteps.size(), 2u);
  EXPECT_GT(failedSteps[0], 0) << "the missing practice's steps fail";
  // The failures: the steps that raised, and in tick 0 the post the vendor answered with 500.
  EXPECT_EQ(ticks, (std::vector<std::string>{
                       "0: 2 served, 2 posted, 0 refused, 0 reports, " +
                           std::to_string(failedSteps[0] + 1) + " failures",
                       "1: 2 served, 0 posted, 0 refused, 0 reports, " +
                           std::to_string(failedSteps[1]) + " failures",
                   }));
  EXPECT_EQ(road_->Binary().CountLines("INFO", "Tick 0 ended after "), 1);
}

// The vendor accepted the order, but the record could not be written (twice): the program keeps
// the vendor's id and writes it on its next dispatching tick; the simulator saw one post.
TEST_P(MessageRoadTest, AWriteFailingAfterAcceptanceNeverLeadsToASecondPost) {
  TPractice& p = AddPractice(MasterEngine());
  RefusedWrites refused(
      p.engine, [&p](const std::string& sql) { p.db->Exec(sql); }, "MSGCTR_ARCHIVE");
  TMessageRoad::Queue(p, 1, "HOME_PHONE", p.Phone(1), "Visit", "{REMIND-1}");
  TMessageRoad::Queue(p, 2, "CELL_TEXT", p.Phone(2));
  TMessageRoad::LinkAppointment(p, 11, "{REMIND-1}");
  refused.Refuse(2);

  Run(4);  // ticks 0 and 3 dispatch
  ASSERT_EQ(PostsHolding("<Phone>1" + p.Phone(1) + "<").size(), 1u) << "posted once";
  const std::string answer = PostsHolding("<Phone>1" + p.Phone(1) + "<")[0]["answer"];
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1), "1|" + Tag(answer, "<transactionID>"));
  EXPECT_EQ(p.db->Rows("SELECT CONFIRM_STATUS FROM SCHEDULE WHERE UNIQKEY = 11"),
            std::vector<std::string>{"Attempting delivery"});
  // The failed write ended tick 0's run; the text message went on tick 3.
  EXPECT_EQ(PostsHolding(p.Phone(2)).size(), 1u);
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 2).substr(0, 2), "1|");
  EXPECT_EQ(
      road_->Binary().CountLines("ERROR", "The vendor accepted MSGCTR_ARCHIVE record id 1 of "), 1);
  EXPECT_EQ(road_->Binary().CountLines("INFO", "Writing the kept vendor message id "), 1);
}

// A stop request during an order post: the post is finished and recorded, no other record is
// posted, and the next run posts nothing again.
TEST_P(MessageRoadTest, AStopDuringAPostDoesNotDuplicateIt) {
  TPractice& p = AddPractice(MasterEngine());
  TMessageRoad::Queue(p, 1, "HOME_PHONE", p.Phone(1));
  TMessageRoad::Queue(p, 2, "HOME_PHONE", p.Phone(2));
  road_->Sim().AddFault({{"endpoint", "vendor:VT:New"},
                         {"kind", "delay"},
                         {"delay_ms", 3000},
                         {"times", 1},
                         {"match", p.Phone(1)}});
  const pid_t pid = road_->Binary().Spawn({"--ticks", "1"});
  road_->Binary().WaitForMessage("Enter: PostMessage");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(road_->Binary().Wait(pid), 0) << road_->Binary().StandardError();

  const auto requests = Requests();
  int posts = 0;
  std::string answer;
  for (const auto& request : requests) {
    if (request.value("endpoint", std::string()) == "vendor:VT:New") {
      ++posts;
      answer = request.value("answer", std::string());
    }
  }
  EXPECT_EQ(posts, 1) << "only the record in hand was posted";
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1), "1|" + Tag(answer, "<transactionID>"));
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 2), "0|<null>");

  // The next run starts on a dispatching tick (3).
  road_->SetLastTick(2);
  Run(1);
  EXPECT_EQ(PostsHolding(p.Phone(1)).size(), 1u) << "never posted again";
  EXPECT_EQ(PostsHolding(p.Phone(2)).size(), 1u);
}

// A stop while a credits event waits for the portal: the request is given up, the pass ends, and
// the event in hand and those after it are handled after the next start.
TEST_P(MessageRoadTest, AStopDuringTheEventPassLeavesTheEventsLeftForTheNextStart) {
  TPractice& p = AddPractice(MasterEngine());
  road_->Binary().Site().AppendConfig("PortalURL=" + road_->Sim().PortalUrl() + "\n");
  road_->Sim().PutScenario({{"portal",
                             {{"credits",
                               {{"100300",
                                 {{{"ID", "17"},
                                   {"Note", "Starter pack"},
                                   {"PurchaseDate", "2024-03-01T10:15:00"},
                                   {"Quantity", "500"}}}}}},
                              {"answers", nlohmann::json::object()}}}});
  p.db->Exec(
      "INSERT INTO VXSERVICE (SERVICE_ID, SERVICE_NAME, LAST_EVENT_NUM) VALUES (1, "
      "'VX_Msg_Service.exe', 0)");
  for (const char* id : {"1", "2"}) {
    p.db->Exec("INSERT INTO VXEVENT (EVENT_ID, EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE) VALUES (" +
               std::string(id) + ", 7, 'MESSAGE_CREDITS', '')");
  }
  // The portal answers the first request only after a long wait.
  road_->Sim().AddFault(
      {{"endpoint", "portal"}, {"kind", "delay"}, {"delay_ms", 20000}, {"times", 1}});
  const auto answeredPortalRequests = [this] {
    int n = 0;
    for (const auto& request : Requests()) {
      n += request.value("endpoint", std::string()) == "portal" &&
           request.value("fault", std::string()).empty();
    }
    return n;
  };
  const auto marker = [&p] { return p.db->Rows("SELECT LAST_EVENT_NUM FROM VXSERVICE"); };

  const pid_t pid = road_->Binary().Spawn({"--ticks", "1"});
  // The first event's request has reached the portal when the portal has taken its fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!road_->Sim().Control("GET", "faults").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(road_->Sim().Control("GET", "faults").empty()) << "the portal was never asked";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(road_->Binary().Wait(pid), 0) << road_->Binary().StandardError();
  EXPECT_EQ(answeredPortalRequests(), 0) << "the second event was not started";
  EXPECT_EQ(marker(), std::vector<std::string>{"0"});
  EXPECT_TRUE(p.db->Rows("SELECT ID FROM MSGCTR_USAGE").empty());
  EXPECT_EQ(road_->Binary().CountLines("INFO", "Event #1 is handled after the next start"), 1);
  EXPECT_EQ(road_->Binary().CountLines("ERROR", "Error Processing Event"), 0);

  Run(1);  // the next start: tick 1 handles the events again
  EXPECT_EQ(answeredPortalRequests(), 2);
  EXPECT_EQ(marker(), std::vector<std::string>{"2"});
  EXPECT_EQ(p.db->Rows("SELECT ID, USAGE_AMOUNT, S_ADDR_ID FROM MSGCTR_USAGE"),
            std::vector<std::string>{"-17|500|7"});
}

// Past acceptance: the delivery reports of a run move each accepted message to its final stage
// and write the outcome into the reminders' appointments; the confirmed appointment gets its
// standing orders, and the portal's purchases are recorded as credits.
TEST_P(MessageRoadTest, ReportsConfirmTheAppointmentsAttachTheirStandingOrdersAndRecordCredits) {
  TPractice& p = AddPractice(MasterEngine());
  const bool firebird = p.engine == Engine::Firebird;
  const auto daysAhead = [firebird](int days) {
    return firebird ? "CURRENT_DATE + " + std::to_string(days)
                    : "CURRENT_DATE + INTERVAL " + std::to_string(days) + " DAY";
  };
  const auto hoursEarlier = [firebird](int hours) {
    return firebird ? "DATEADD(-" + std::to_string(hours) + " HOUR TO SENT_DATE)"
                    : "SENT_DATE - INTERVAL " + std::to_string(hours) + " HOUR";
  };
  road_->Binary().Site().AppendConfig("PortalURL=" + road_->Sim().PortalUrl() + "\n");
  // A template with one standing order (a follow-up for department 100).
  p.db->Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (501, 'Knee Follow-Up')");
  p.db->Exec(
      "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
      "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, TASK_DESCRIPTION) VALUES "
      "(1, 'PHYSICAL', 501, 'Followup', 'Review in 6 weeks', 0, 2, 100, 'Bring X-rays')");
  // Reminder k (GUID {REMIND-k}) for appointment k1 (and k2 for the first, a sibling).
  struct Reminder {
    int id;
    std::string mode;
    std::string contact;
    nlohmann::json timeline;  // the vendor's report for it
  };
  const std::vector<Reminder> reminders = {
      {1, "HOME_PHONE", p.Phone(1), {{"outcome", "live"}, {"keypress", "1"}}},
      {2, "HOME_PHONE", p.Phone(2), {{"outcome", "live"}, {"keypress", "2"}}},
      {3, "HOME_PHONE", p.Phone(3), {{"outcome", "voicemail"}}},
      {4,
       "HOME_PHONE",
       p.Phone(4),
       {{"outcome", "error"}, {"error", "Number disconnected"}, {"job_id", 77}}},
      {5, "HOME_PHONE", p.Phone(5), {{"outcome", "never"}}},
      {6, "WORK_EMAIL", p.Mail(), {{"outcome", "sent"}}},
  };
  nlohmann::json rules = nlohmann::json::array();
  for (const Reminder& r : reminders) {
    const std::string guid = "{REMIND-" + std::to_string(r.id) + "}";
    TMessageRoad::Queue(p, r.id, r.mode, r.contact, "Visit", guid);
    TMessageRoad::LinkAppointment(p, r.id * 10 + 1, guid);
    p.db->Exec("INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, IS_APPLIED) VALUES ('" + guid +
               "', 'SCHEDULE', 'Confirm', 0)");
    rules.push_back({{"recipient", "*" + r.contact}, {"timeline", r.timeline}});
  }
  TMessageRoad::LinkAppointment(p, 12, "{REMIND-1}");  // a second appointment of the first reminder
  p.db->Exec(
      "UPDATE SCHEDULE SET ENC_TEMPLATE = 'Knee Follow-Up', ADDR_ID = 41, LOC_ID = 3, "
      "DATE1 = " +
      daysAhead(7) + " WHERE UNIQKEY = 11");
  road_->Sim().PutScenario({{"reports", {{"rules", rules}}},
                            {"portal",
                             {{"credits",
                               {{"100300",
                                 {{{"ID", "17"},
                                   {"Note", "Starter pack"},
                                   {"PurchaseDate", "03/01/2024 10:15:00"},
                                   {"Quantity", "500"}}}}}},
                              {"answers", nlohmann::json::object()}}}});

  Run(1);  // the first tick runs every step: the six are posted, the credits recorded
  ASSERT_EQ(p.db->Rows("SELECT COUNT(*) FROM MSGCTR_ARCHIVE WHERE STAGE = 1"),
            std::vector<std::string>{"6"});
  EXPECT_EQ(p.db->Rows("SELECT ID, USAGE_AMOUNT, USAGE_PURPOSE FROM MSGCTR_USAGE"),
            std::vector<std::string>{"-17|500|PURCHASE"});

  // The e-mail was sent 11 hours ago (its report is due after 10), the fifth call 25 hours ago
  // (past the deadline); the next tick fetches the reports.
  p.db->Exec("UPDATE MSGCTR_ARCHIVE SET SENT_DATE = " + hoursEarlier(11) + " WHERE ID = 6");
  p.db->Exec("UPDATE MSGCTR_ARCHIVE SET SENT_DATE = " + hoursEarlier(25) + " WHERE ID = 5");
  zel::TIniFile(road_->Binary().Site().ConfigPath())
      .WriteInteger("VX_Msg_Service.exe", "TIMER_ITERATION", 59);
  Run(1);

  // A self-confirmed call keeps what its acceptance wrote (no error text, no job id).
  EXPECT_EQ(
      p.db->Rows("SELECT ID, STAGE, ERROR_MESSAGE, JOB_ID FROM MSGCTR_ARCHIVE ORDER BY ID"),
      (std::vector<std::string>{"1|3||<null>", "2|2||0", "3|2||0", "4|5|Number disconnected|77",
                                "5|5|No delivery report after 24 hours.|0", "6|2||0"}));
  EXPECT_EQ(p.db->Rows("SELECT UNIQKEY, CONFIRM_STATUS, CONFIRM_ADDR_ID FROM SCHEDULE ORDER BY "
                       "UNIQKEY"),
            (std::vector<std::string>{"11|Self-confirmed|100", "12|Self-confirmed|100",
                                      "21|Awaiting confirmation|<null>", "31|Left message|100",
                                      "41|Attempt, failed|<null>", "51|Attempting delivery|<null>",
                                      "61|Awaiting confirmation|<null>"}));
  EXPECT_EQ(p.db->Rows("SELECT ID FROM TASK_GUID WHERE IS_APPLIED = 1 ORDER BY ID"),
            (std::vector<std::string>{"{REMIND-1}", "{REMIND-3}"}));
  // The confirmed appointment with a template got its standing order; its sibling has none.
  EXPECT_EQ(p.db->Rows("SELECT DESCRIPTION FROM CHECK_LIST_CASES"),
            std::vector<std::string>{"Checklist tasks for SCHEDULE 11"});
  EXPECT_EQ(p.db->Rows("SELECT TASK_NAME FROM CHECK_LIST_ITEM"),
            std::vector<std::string>{"Sched f/u: Review in 6 weeks"});
  // Each order was posted once over both runs; every call and the e-mail had its report asked.
  EXPECT_EQ(Posts().size(), 6u);
  int reportRequests = 0;
  for (const auto& request : Requests()) {
    const std::string endpoint = request.value("endpoint", std::string());
    if (endpoint.find(":Report") != std::string::npos) ++reportRequests;
  }
  EXPECT_EQ(reportRequests, 6);
}

// The whole road (queued, posted to the vendor, its report fetched, the appointment confirmed,
// contacts rejected) with the log at TRACE level and the console on: no password of the run, in
// any form it is stored in, no message body and no personal data (numbers, addresses, names,
// subjects, recipient lists) reaches a log file, the log archive, the console or the fallback
// file, and no value starts a log line of its own. LogPersonalData=1 shows them again.
TEST_P(MessageRoadTest, NoSecretOrPersonalDataReachesALogOrTheConsole) {
  // Passwords of their own for the embedded Firebird databases (which do not check them), so
  // that a leak cannot hide among ordinary words; the MariaDB server's are random already.
  std::vector<std::string> passwords = {"vxdemo-pass"};
  if (MasterEngine() == Engine::Firebird) {
    passwords.push_back("Fb-Master-Pw-6h2k");
    road_->Binary().Site().AppendConfig("[IB]\nPwdMaster=" + zel::AESEncryptHex(passwords.back()) +
                                        "\n");
  } else {
    passwords.push_back(vxtest::MariaDbServer()->password);
  }
  const std::string practicePassword =
      MasterEngine() == Engine::Firebird ? "Fb-Practice-Pw-3j8v" : passwords.back();
  TPractice& p = AddPractice(MasterEngine(), practicePassword);
  passwords.push_back(practicePassword);

  const std::vector<std::string> bodies = {
      "Reminder 7Qx2 for Ann: Dr Kell on Tuesday", "Voice 8Zr5: press 1 to confirm",
      "Text 3Wm9 reply C to confirm", "Broadcast 5Tn4: the clinic is closed on Friday",
      "Mail 6Hv1: your results are in"};
  // The patients' data and the practice's own names and addresses.
  const std::string patientName = "Annabel Quist";
  const std::string mailTo = "kell.patient@mail.example";
  const std::string subject = "Knee review 4Jq";
  const std::string replyTo = "office7@clinic.example";
  const std::string badPhone = "555-01-99";
  const std::string badAddress = "quist.at.mail.example";
  // A call, a text, an e-mail, a broadcast to a named recipient, and two contacts that are
  // rejected, queued under ids from `first` on.
  const auto queue = [&](int first) {
    const std::string next = std::to_string(first + 1);
    p.db->Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
        "MESSAGE_DATA, MESSAGE_DATA_VM, TASK_GUID_ID) VALUES (" +
        std::to_string(first) + ", 0, CURRENT_TIMESTAMP, 'HOME_PHONE', '" + p.Phone(first) +
        "', '" + bodies[0] + "', '" + bodies[1] + "', '{REMIND-" + std::to_string(first) + "}')");
    p.db->Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
        "MESSAGE_DATA) VALUES (" +
        next + ", 0, CURRENT_TIMESTAMP, 'CELL_TEXT', '" + p.Phone(first + 1) + "', '" + bodies[2] +
        "')");
    p.db->Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
        "MESSAGE_DATA, EMAIL_SUBJECT, REPLY_TO) VALUES (" +
        std::to_string(first + 100) + ", 0, CURRENT_TIMESTAMP, 'WORK_EMAIL', '" + mailTo + "', '" +
        bodies[4] + "', '" + subject + "', '" + replyTo + "')");
    for (const auto& [id, mode, contact] : {std::tuple{first + 200, "HOME_PHONE", badPhone},
                                            std::tuple{first + 201, "HOME_EMAIL", badAddress}}) {
      p.db->Exec(
          "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
          "MESSAGE_DATA) VALUES (" +
          std::to_string(id) + ", 0, CURRENT_TIMESTAMP, '" + mode + "', '" + contact + "', 'x')");
    }
    TMessageRoad::QueueBroadcast(p, first, p.Mail() + "," + patientName, bodies[3]);
  };
  queue(1);
  TMessageRoad::LinkAppointment(p, 11, "{REMIND-1}");
  // The vendor accepts the text with a warning whose text holds a line end.
  const nlohmann::json pendingThenDelivered = {{{"after", 0}, {"outcome", "pending"}},
                                               {{"after", 120}, {"outcome", "sent"}}};
  road_->Sim().PutScenario(
      {{"reports",
        {{"default",
          {{"VT",
            {{{"after", 0}, {"outcome", "pending"}},
             {{"after", 120}, {"outcome", "live"}, {"keypress", "1"}}}},
           {"ET", pendingThenDelivered},
           {"EB", pendingThenDelivered},
           {"MT", pendingThenDelivered}}},
         {"rules",
          {{{"recipient", "*" + p.Phone(2)},
            {"accept", "warning"},
            {"message", "Caller ID not verified\r\nERROR:03/05/2024-07:08:09|1|host|forged"}}}}}}});

  const std::string fallback = (road_->Binary().Dir().path() / "fatal.log").string();
  const auto run = [&](int ticks, std::vector<std::string> args) {
    args.insert(args.end(), {"--ticks", std::to_string(ticks)});
    EXPECT_EQ(road_->Binary().Wait(road_->Binary().Spawn(args, {"VX_FATAL_LOG=" + fallback})), 0)
        << road_->Binary().StandardError();
  };
  run(1, {});  // tick 0 posts the orders
  for (const int id : {1, 2, 101}) {
    EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", id).substr(0, 2), "1|") << id;
  }
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_BROADCAST", 1).substr(0, 2), "1|");
  // Only the log is masked: the practice's database keeps the rejected contacts as they were.
  EXPECT_EQ(
      p.db->Rows("SELECT ERROR_MESSAGE FROM MSGCTR_ARCHIVE WHERE ID IN (201, 202) ORDER BY "
                 "ID"),
      (std::vector<std::string>{
          "This message cannot be sent due to an invalid phone number format: " + badPhone,
          "This message cannot be sent due to an invalid email address format: " + badAddress}));
  EXPECT_EQ(
      road_->Binary().CountLines(
          "ERROR", "This message cannot be sent due to an invalid phone number format: ***99"),
      1);
  // The vendor delivers (its clock moved past the reports' pending time); the next report tick
  // (60) fetches the reports and posts a second set of messages, logging to the console.
  road_->Sim().Advance(600);
  queue(3);
  zel::TIniFile config(road_->Binary().Site().ConfigPath());
  config.WriteInteger("VX_Msg_Service.exe", "TIMER_ITERATION", 59);
  config.WriteString("VX_Msg_Service.exe", "UseTextLogger", "0");
  config.WriteString("VX_Msg_Service.exe", "UseConsoleLogger", "1");
  run(1, {});
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 3).substr(0, 2), "1|");
  const std::string stage = TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1).substr(0, 2);
  EXPECT_TRUE(stage == "2|" || stage == "3|") << stage;
  EXPECT_NE(p.db->Rows("SELECT CONFIRM_STATUS FROM SCHEDULE WHERE UNIQKEY = 11"),
            std::vector<std::string>{"Attempting delivery"})
      << "the report reached the appointment";
  ASSERT_GT(road_->Binary().LogLines().size(), 100u) << "the run was logged at TRACE level";
  ASSERT_NE(road_->Binary().StandardError().find(" | TRACE | "), std::string::npos)
      << "and on the console";
  EXPECT_EQ(road_->Binary().CountLines("WARNING", "BLI_ERROR: Post Succeeded"), 1);

  // Every form in which the run held a secret: the passwords as typed, their stored forms, and
  // the bodies as stored and as sent (Base64 of their Windows-1252 bytes); and the personal data
  // as stored and as sent.
  std::vector<std::string> secrets;
  for (const std::string& password : passwords) {
    secrets.insert(secrets.end(), {password, zel::VXEncryptString(password, true),
                                   zel::AESEncryptHex(password), zel::XorPassword(password)});
  }
  for (const std::string& body : bodies) {
    secrets.push_back(body);
    secrets.push_back(EncodeDocumentText(body));
  }
  for (int k = 1; k <= 4; ++k) secrets.push_back(p.Phone(k));  // also inside "1" + number
  secrets.insert(secrets.end(), {p.Mail(), mailTo, replyTo, "front@clinic.example", patientName,
                                 "Front desk", subject, "Closed Friday", badPhone, badAddress,
                                 EncodeDocumentText("Email\r\n" + p.Mail() + "," + patientName)});
  std::vector<std::pair<std::string, std::string>> outputs = road_->Binary().LogFolderFiles();
  outputs.emplace_back("standard output", road_->Binary().StandardOutput());
  outputs.emplace_back("standard error", road_->Binary().StandardError());
  outputs.emplace_back(fallback, vxtest::app::ReadFile(fallback));
  for (const auto& [name, text] : outputs) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in " << name;
    }
    EXPECT_EQ(text.find("\nERROR:03/05/2024"), std::string::npos) << "a forged line in " << name;
  }

  // For troubleshooting, LogPersonalData=1 shows them whole and says so at start.
  queue(5);
  road_->SetLastTick(2);
  config.WriteString("VX_Msg_Service.exe", "UseTextLogger", "1");
  config.WriteString("VX_Msg_Service.exe", "LogPersonalData", "1");
  run(1, {});
  EXPECT_EQ(road_->Binary().CountLines("WARNING", "LogPersonalData is set"), 1);
  const std::vector<std::string> messages = road_->Binary().Messages();
  for (const std::string& shown :
       {p.Phone(5), mailTo, subject, badPhone,
        EncodeDocumentText("Email\r\n" + p.Mail() + "," + patientName)}) {
    EXPECT_TRUE(
        std::any_of(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(shown) != std::string::npos; }))
        << shown << " is not in the log";
  }
}

// Several practices on both engines, every order post held by the vendor for a while: with
// several workers the posts of different practices are in flight at once, with one worker never;
// either way every message is posted once, and each practice's in the order of its records.
TEST_P(MessageRoadTest, PracticesServedAtOnceKeepEachPracticesOrder) {
  const Engine other = MasterEngine() == Engine::Firebird ? Engine::MariaDB : Engine::Firebird;
  const bool bothEngines = vxtest::Unavailable(other).empty();
  for (int i = 0; i < 4; ++i) AddPractice(i % 2 == 1 && bothEngines ? other : MasterEngine());
  constexpr int kMessages = 5;
  for (const TPractice& p : road_->Practices()) {
    for (int id = 1; id <= kMessages; ++id) TMessageRoad::Queue(p, id, "HOME_PHONE", p.Phone(id));
  }
  road_->Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "delay"}, {"delay_ms", 200}});
  Run(1);  // tick 0 dispatches

  // The order each practice's queue walk reads its records in.
  std::map<int, std::vector<std::string>> recordOrder, postOrder;
  for (const TPractice& p : road_->Practices()) {
    for (const std::string& id : p.db->Rows("SELECT ID FROM MSGCTR_ARCHIVE")) {
      recordOrder[p.number].push_back(id);
    }
  }
  int mostInFlight = 0;
  for (const nlohmann::json& post : Posts()) {
    mostInFlight = std::max(mostInFlight, post.value("in_flight", 0));
    const std::string phone = Tag(FormValue(post, "XMLPost"), "<Phone>1");
    for (const TPractice& p : road_->Practices()) {
      for (int id = 1; id <= kMessages; ++id) {
        if (phone == p.Phone(id)) postOrder[p.number].push_back(std::to_string(id));
      }
    }
  }
  EXPECT_EQ(postOrder, recordOrder) << "each message posted once, in its practice's order";
  for (const TPractice& p : road_->Practices()) {
    EXPECT_EQ(p.db->Rows("SELECT COUNT(*) FROM MSGCTR_ARCHIVE WHERE STAGE = 1"),
              std::vector<std::string>{std::to_string(kMessages)})
        << "practice " << p.number;
  }
  if (std::get<1>(GetParam()) == 1) {
    EXPECT_EQ(mostInFlight, 1) << "one worker posts one order at a time";
  } else {
    EXPECT_GE(mostInFlight, 2) << "the practices' posts overlap";
  }
}

INSTANTIATE_TEST_SUITE_P(Masters, MessageRoadTest,
                         testing::Combine(testing::Values(Engine::Firebird, Engine::MariaDB),
                                          vxtest::WorkerCounts()),
                         vxtest::EngineWorkersParamName);

}  // namespace
}  // namespace vx
