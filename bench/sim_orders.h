#pragma once

// What the vendor benchmarks share: one simulator per benchmark process and a voice order.

#include <memory>
#include <string>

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

}  // namespace benchsupport
