#pragma once

// The road of patient messages through the real program, for tests: a site whose master is on one
// engine, practices (medical databases) registered as its clients with the simulator as their
// vendor account, helpers that queue messages and link appointments, the VX_Msg_Service binary
// run over them, and what the simulator received and accepted.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/app/service_binary.h"
#include "tests/support/sim_process.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"

namespace vxtest::app {

using vxtest::FormNames;
using vxtest::FormValue;
// The text between `open` and the next "<" of `text`.
inline std::string Tag(const std::string& text, const std::string& open) {
  const size_t at = text.find(open);
  if (at == std::string::npos) return {};
  const size_t start = at + open.size();
  return text.substr(start, text.find('<', start) - start);
}

// One practice: its medical database, its number, the vendor account of the simulator and a
// hosted client 5 hours west of UTC.
struct TPractice {
  std::unique_ptr<service::PracticeDatabase> db;
  Engine engine;
  int number;  // 1.. : makes its phone numbers and addresses its own
  std::string Phone(int k) const {
    return "555" + std::to_string(number) + "23010" + std::to_string(k);
  }
  std::string Mail() const { return "ann" + std::to_string(number) + "@clinic.example"; }
};

class TMessageRoad {
 public:
  // A site with its master on `masterEngine` and a running simulator. Raises when the simulator
  // cannot start.
  // `masterServer`: a server of the test's own for the master (see tenants::MasterSite).
  explicit TMessageRoad(Engine masterEngine, TSimOptions simOptions = {},
                        std::optional<ServerSettings> masterServer = std::nullopt)
      : sim_(std::make_unique<TSimProcess>(std::move(simOptions))),
        binary_(std::make_unique<ServiceBinarySite>(masterEngine, std::move(masterServer))) {
    binary_->Site().AppendConfig("CABundle=" + sim_->CAFile() + "\n");
  }
  ~TMessageRoad() {
    practices_.clear();
    binary_.reset();
    sim_.reset();
  }

  TSimProcess& Sim() { return *sim_; }
  ServiceBinarySite& Binary() { return *binary_; }
  // Stable: a practice stays where it is when more are added.
  std::deque<TPractice>& Practices() { return practices_; }

  // A new practice database on `engine`, registered as a client whose vendor is the simulator.
  // `server`: a server of the test's own for it (see ScratchDatabase); `password` (when given)
  // replaces the one its registration stores.
  TPractice& AddPractice(Engine engine, std::optional<ServerSettings> server = std::nullopt,
                         const std::string& password = {}) {
    const int number = static_cast<int>(practices_.size()) + 1;
    auto db = std::make_unique<service::PracticeDatabase>(
        engine, binary_->Dir().path(), "practice" + std::to_string(number), std::move(server));
    binary_->Site().AddClient("Practice " + std::to_string(number), 2000 + number, *db, kProduct,
                              password);
    db->Exec(
        "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, LOGIN_URL) "
        "VALUES ('BLI', 1, 'vxdemo', 'vxdemo-pass', '" +
        sim_->VendorUrl() + "')");
    db->Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER, A_1) VALUES (1, 100300, 'x@cloud')");
    db->Exec("INSERT INTO USERPREFERENCE (ID, TIME_OFFSET) VALUES (1, '-300')");
    practices_.push_back({std::move(db), engine, number});
    return practices_.back();
  }

  // A queued single message (content "Hello", voice-mail text "Bye"), linked to `guid`.
  static void Queue(const TPractice& p, int id, const std::string& mode, const std::string& contact,
                    const std::string& subject = "Visit", const std::string& guid = "") {
    p.db->Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
        "MESSAGE_DATA, MESSAGE_DATA_VM, EMAIL_SUBJECT, TASK_GUID_ID) VALUES (" +
        std::to_string(id) + ", 0, CURRENT_TIMESTAMP, '" + mode + "', '" + contact +
        "', 'Hello', 'Bye', '" + subject + "', " + (guid.empty() ? "NULL" : "'" + guid + "'") +
        ")");
  }
  // A queued e-mail broadcast of `body` to one address.
  static void QueueBroadcast(const TPractice& p, int id, const std::string& address,
                             const std::string& body = "Hello") {
    const std::string crlf = p.engine == Engine::Firebird
                                 ? "' || ASCII_CHAR(13) || ASCII_CHAR(10) || '"
                                 : "', CHAR(13, 10), '";
    const std::string list = p.engine == Engine::Firebird ? "'Email" + crlf + address + "'"
                                                          : "CONCAT('Email" + crlf + address + "')";
    p.db->Exec(
        "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, CREATED_DATE, RECIPIENT_LIST, MESSAGE_DATA, "
        "EMAIL_SUBJECT, SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (" +
        std::to_string(id) + ", 0, CURRENT_TIMESTAMP, " + list + ", '" + body +
        "', 'Closed Friday', 'Front desk', 'front@clinic.example', "
        "'front@clinic.example')");
  }
  // An appointment `key` ("Booked") whose reminder task is `guid`.
  static void LinkAppointment(const TPractice& p, int key, const std::string& guid) {
    p.db->Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, CONFIRM_STATUS) VALUES (" +
               std::to_string(key) + ", 7, 'Booked')");
    p.db->Exec(
        "INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) VALUES "
        "(" +
        std::to_string(key) + ", '" + guid + "', 'SCHEDULE', " + std::to_string(key) +
        ", 'Confirm')");
  }
  // STAGE|MESSAGE_ID of a record; "(none)" when there is no such record.
  static std::string Record(const TPractice& p, const std::string& table, int id) {
    const auto rows =
        p.db->Rows("SELECT STAGE, MESSAGE_ID FROM " + table + " WHERE ID = " + std::to_string(id));
    return rows.empty() ? "(none)" : rows.front();
  }

  // Runs the program for `ticks` ticks (with `extraArgs`) and expects `expectedExit`.
  void Run(int ticks, int expectedExit = 0, const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = {"--ticks", std::to_string(ticks)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const int code = binary_->Wait(binary_->Spawn(args));
    EXPECT_EQ(code, expectedExit) << binary_->StandardError();
  }
  // The tick counter the next run continues from: its first tick is `last` + 1. Set in the
  // service's state as a run that ended with tick `last` leaves it.
  void SetLastTick(int last) {
    const std::string config = binary_->ConfigPath();
    const std::string folder = config + ".state";
    fs::create_directories(folder);
    vx::TServiceState state = vx::ReadServiceState(folder).value_or(vx::TServiceState{});
    state.tickCounter = last;
    // The configuration's counter as the service last saw it: nothing to take over.
    const zel::TIniFile ini(config);
    state.counterFromConfiguration.reset();
    if (ini.ValueExists("VX_Msg_Service.exe", "TIMER_ITERATION")) {
      state.counterFromConfiguration =
          zel::Trim(ini.ReadString("VX_Msg_Service.exe", "TIMER_ITERATION", ""));
    }
    vx::WriteServiceState(folder, state);
  }

  // Every request the simulator received, in order.
  nlohmann::json Requests() {
    const nlohmann::json all = sim_->Requests();
    return all.is_array() ? all : all.at("requests");
  }
  // The vendor's order posts that were answered.
  std::vector<nlohmann::json> Posts() {
    std::vector<nlohmann::json> posts;
    for (const auto& request : Requests()) {
      const std::string endpoint = request.value("endpoint", std::string());
      // A delayed post was answered; the other faults left the order unanswered.
      const std::string fault = request.value("fault", std::string());
      if ((fault.empty() || fault == "delay") && endpoint.size() > 4 &&
          endpoint.compare(endpoint.size() - 4, 4, ":New") == 0) {
        posts.push_back(request);
      }
    }
    return posts;
  }
  // The answered posts whose order holds `text`.
  std::vector<nlohmann::json> PostsHolding(const std::string& text) {
    std::vector<nlohmann::json> found;
    for (const auto& post : Posts()) {
      if (FormValue(post, "XMLPost").find(text) != std::string::npos) found.push_back(post);
    }
    return found;
  }

 private:
  std::unique_ptr<TSimProcess> sim_;
  std::unique_ptr<ServiceBinarySite> binary_;
  std::deque<TPractice> practices_;
};

}  // namespace vxtest::app
