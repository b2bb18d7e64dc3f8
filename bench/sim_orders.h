#pragma once

// What the vendor benchmarks share: one simulator per benchmark process and a voice order.

#include <memory>
#include <string>

#include "zelkit/data/driver/driver.h"

// The bench binaries link no test support library; the simulator's process helper is compiled in
// (by exactly one translation unit per binary: this header is included once per bench program).
#include "tests/support/sim_process.cpp"

namespace benchsupport {

// The simulator, started on first use and stopped at exit.
inline vxtest::TSimProcess& Sim() {
  static std::unique_ptr<vxtest::TSimProcess> sim = std::make_unique<vxtest::TSimProcess>();
  return *sim;
}

// A voice order as the engine builds one.
inline const std::string& OrderXml() {
  static const std::string xml =
      "<Orders><Order Type=\"VT\"><Phone>15551234567</Phone><CallerID>15559876543</CallerID>"
      "<StopTime>20:00</StopTime><RestartTime>09:00</RestartTime><Documents><Document>"
      "<DocumentType>Live</DocumentType><DocumentID/><DocumentName>live.txt</DocumentName>"
      "<DocumentBinary>SGVsbG8sIHRoaXMgaXMgeW91ciBhcHBvaW50bWVudCByZW1pbmRlci4=</DocumentBinary>"
      "</Document><Document><DocumentType>Message</DocumentType><DocumentID/><DocumentName>"
      "message.txt</DocumentName><DocumentBinary>UGxlYXNlIGNhbGwgdXMgYmFjay4=</DocumentBinary>"
      "</Document></Documents><HotOne>STOP</HotOne><HotTwo>DIALTO 15559876543</HotTwo>"
      "<HotThree/><HotFour/><HotFive/><HotSix/><HotSeven/><HotEight/><HotNine/><HotZero/>"
      "<HotStar/><HotPound/></Order></Orders>";
  return xml;
}

// Empties MSGCTR_ARCHIVE on `session` and queues `count` messages (ids 1 to count) of the three
// kinds, voice, e-mail and text in turn, with contacts of their own for practice `practice`. The
// numbers end in 9: the simulator's scenario rejects or delays some that end in 0002 to 0006.
inline void QueueMessages(zel::driver::IConnection& session, int practice, int count) {
  namespace drv = zel::driver;
  static const char* const kModes[] = {"HOME_PHONE", "WORK_EMAIL", "CELL_TEXT"};
  session.Prepare("DELETE FROM MSGCTR_ARCHIVE")->Execute(nullptr, {});
  auto insert = session.Prepare(
      "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, "
      "MESSAGE_DATA, MESSAGE_DATA_VM, REPLY_TO, EMAIL_SUBJECT) VALUES (?, 0, CURRENT_TIMESTAMP, "
      "?, ?, ?, ?, ?, ?)");
  for (int id = 1; id <= count; ++id) {
    const std::string mode = kModes[id % 3];
    const std::string contact =
        mode == "WORK_EMAIL"
            ? "p" + std::to_string(practice) + "m" + std::to_string(id) + "@clinic.example"
            : "555" + std::to_string(1000000 + practice * 1000 + id * 10 + 9);
    insert->Execute(
        nullptr,
        {drv::Value::FromInt64(id), drv::Value::FromText(mode), drv::Value::FromText(contact),
         drv::Value::FromText("Your appointment is tomorrow at 9:30."),
         drv::Value::FromText("Please call us back."), drv::Value::FromText("front@clinic.example"),
         drv::Value::FromText("Appointment reminder")});
  }
}

}  // namespace benchsupport
