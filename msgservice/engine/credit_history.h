#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkit/data/driver/driver.h"

// The portal's answer to "message_credit_history.aspx": an XML document whose root element holds
// a <MessageCredits> element with one child element per purchase, each with the children <ID>,
// <Note>, <PurchaseDate> and <Quantity>.
namespace vx {

// One purchase as read from the answer.
struct TCreditPurchase {
  std::string ID;            // <ID>, trimmed
  std::string Note;          // <Note>, as sent
  std::string PurchaseDate;  // <PurchaseDate>, trimmed
  std::string Quantity;      // <Quantity>, trimmed
  // Why the purchase must not be recorded (the text of its ERROR line); empty when it may be.
  std::string Problem;
  // The purchase number: DigitsToInt of ID.
  int32_t Number = 0;
  // Valid when Problem is empty: the date (a date-time, or NULL for an empty PurchaseDate) and
  // the quantity (a 32-bit whole number, or NULL for an empty Quantity).
  zel::driver::Value DateValue;
  zel::driver::Value QuantityValue;
};

// The purchases of `body` (UTF-8) in document order. PurchaseDate is read in the forms portals
// print: ISO 8601 ("2024-03-01T10:15:00", "2024-03-01 10:15", "2024-03-01", with optional seconds,
// a fraction of a second of which milliseconds are kept, and a zone designator "Z" or "+hh:mm",
// converted to the host's local time) and the US form ("3/1/2024", "03/01/2024 10:15:00",
// "3/1/2024 10:15 AM"). Quantity is a whole number, thousands separated by commas or not
// ("1,500"). A purchase number below 0 (it would overwrite one of the practice's own usage rows,
// which have positive ids), a PurchaseDate in none of these forms and a Quantity that is not a
// whole 32-bit number give the purchase a Problem. Nothing (no list) when the body is not an XML
// document. Never raises (except std::bad_alloc).
std::optional<std::vector<TCreditPurchase>> ReadCreditHistory(const std::string& body);

}  // namespace vx
