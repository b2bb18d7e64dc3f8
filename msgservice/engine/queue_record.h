#pragma once

#include <cstddef>
#include <string>

#include "zelkit/core/text.h"

// What the engine writes into a record of the message queues (MSGCTR_ARCHIVE, MSGCTR_BROADCAST):
// the values of its STAGE column and the width of its ERROR_MESSAGE column.
namespace vx {

// The lifecycle of a queued message. The practice's applications queue it at Queued; the dispatch
// moves it to Accepted, Delivered (a broadcast whose post timed out) or Undelivered; the report
// run moves an accepted one to Delivered, Confirmed or Undelivered. No other value is written.
enum class TMessageStage : int {
  Queued = 0,       // not yet accepted by the vendor; a failed post leaves it here
  Accepted = 1,     // the vendor gave an identifier; its delivery report is awaited
  Delivered = 2,    // report received, or a broadcast delivered without confirmation
  Confirmed = 3,    // the patient confirmed the appointment on the telephone keypad
  Undelivered = 5,  // finished without delivery: rejected, expired, failed or never reported
};

// The value of the STAGE column.
constexpr int StageValue(TMessageStage stage) { return static_cast<int>(stage); }

// At most this many characters are written to ERROR_MESSAGE, so that a long vendor text can never
// make the write fail and wedge the record.
inline constexpr size_t kErrorMessageWidth = 254;

// `text` cut to what ERROR_MESSAGE takes (whole UTF-8 characters).
inline std::string ErrorMessageText(const std::string& text) {
  return zel::Utf8Left(text, kErrorMessageWidth);
}

}  // namespace vx
