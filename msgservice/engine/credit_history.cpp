#include "msgservice/engine/credit_history.h"

#include <charconv>
#include <pugixml.hpp>
#include <regex>

#include "zelkit/core/date_time.h"
#include "zelkit/core/text.h"
#include "zelkit/core/utc_time.h"
#include "zelkit/data/zel_util.h"

namespace vx {

namespace {

// Longer than any date or quantity in a form that is read.
constexpr size_t kLongestText = 64;

// The first three digits of a fraction of a second as milliseconds.
int Milliseconds(const std::ssub_match& digits) {
  return digits.matched ? std::stoi((digits.str() + "00").substr(0, 3)) : 0;
}

int Number(const std::ssub_match& digits) { return digits.matched ? std::stoi(digits.str()) : 0; }

// The date-time of the parts; nothing when they form none (a 13th month, a 30th of February).
std::optional<zel::TDateTime> DateTimeOf(int year, int month, int day, int hour, int minute,
                                         int second, int millisecond) {
  if (!zel::TDateTime::IsValid(year, month, day, hour, minute, second, millisecond)) {
    return std::nullopt;
  }
  return zel::TDateTime::FromParts(year, month, day, hour, minute, second, millisecond);
}

// ISO 8601, as portals and SQL print it: a date alone, or a date and a time of day separated by
// "T" or a blank, the seconds, a fraction of a second and a zone designator ("Z", "+hh:mm",
// "+hhmm", "+hh") optional. A time with a zone is converted to the host's local time, as the
// column holds local times.
std::optional<zel::TDateTime> ReadIsoDate(const std::string& text) {
  static const std::regex kIso(
      R"((\d{4})-(\d{1,2})-(\d{1,2})(?:(?:[Tt]| +)(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)"
      R"( *(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, kIso)) return std::nullopt;
  const auto local = DateTimeOf(Number(m[1]), Number(m[2]), Number(m[3]), Number(m[4]),
                                Number(m[5]), Number(m[6]), Milliseconds(m[7]));
  if (!local || (!m[8].matched && !m[9].matched)) return local;
  const int zoneHours = Number(m[10]), zoneMinutes = Number(m[11]);
  if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
  const int offsetMinutes = (m[9].str() == "-" ? -1 : 1) * (zoneHours * 60 + zoneMinutes);
  return zel::UtcToLocal(*local - zel::Minutes(offsetMinutes));
}

// The US form: "m/d/yyyy" with one or two digits for month and day, alone or with a time of day
// ("h:nn", seconds and a fraction optional), on the 24-hour clock or followed by "AM" or "PM".
std::optional<zel::TDateTime> ReadUsDate(const std::string& text) {
  static const std::regex kUs(
      R"((\d{1,2})/(\d{1,2})/(\d{4})(?: +(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)"
      R"((?: *([AaPp])[Mm])?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, kUs)) return std::nullopt;
  int hour = Number(m[4]);
  if (m[8].matched) {
    if (hour < 1 || hour > 12) return std::nullopt;
    const bool afternoon = m[8].str() == "P" || m[8].str() == "p";
    hour = hour % 12 + (afternoon ? 12 : 0);
  }
  return DateTimeOf(Number(m[3]), Number(m[1]), Number(m[2]), hour, Number(m[5]), Number(m[6]),
                    Milliseconds(m[7]));
}

// A purchase date in one of the forms above. Empty: no date (NULL). Nothing when the text is
// none of them.
std::optional<zel::driver::Value> ReadPurchaseDate(const std::string& text) {
  if (text.empty()) return zel::driver::Value();
  // No form is longer; a longer text is not matched at all (the matcher's depth grows with it).
  if (text.size() > kLongestText) return std::nullopt;
  try {
    std::optional<zel::TDateTime> date = ReadIsoDate(text);
    if (!date) date = ReadUsDate(text);
    if (!date) return std::nullopt;
    return zel::driver::Value::FromDateTime(*date);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A quantity of credits: a whole decimal number, signed or not, its thousands separated by commas
// or not ("1,500"). Empty: no quantity (NULL). Nothing when the text is no such number or does
// not fit 32 bits.
std::optional<zel::driver::Value> ReadQuantity(const std::string& text) {
  if (text.empty()) return zel::driver::Value();
  if (text.size() > kLongestText) return std::nullopt;
  static const std::regex kQuantity(R"([+-]?(?:\d{1,3}(?:,\d{3})+|\d+))");
  if (!std::regex_match(text, kQuantity)) return std::nullopt;
  std::string digits;
  for (const char c : text) {
    if (c != ',' && c != '+') digits += c;
  }
  int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return zel::driver::Value::FromInt64(value);
}

}  // namespace

std::optional<std::vector<TCreditPurchase>> ReadCreditHistory(const std::string& body) {
  pugi::xml_document document;
  if (!document.load_string(body.c_str(), pugi::parse_default)) return std::nullopt;
  std::vector<TCreditPurchase> purchases;
  const pugi::xml_node credits = document.document_element().child("MessageCredits");
  for (const pugi::xml_node item : credits.children()) {
    if (item.type() != pugi::node_element) continue;
    TCreditPurchase purchase;
    purchase.ID = zel::Trim(zel::XmlChildText(item, "ID"));
    purchase.Note = zel::XmlChildText(item, "Note");
    purchase.PurchaseDate = zel::Trim(zel::XmlChildText(item, "PurchaseDate"));
    purchase.Quantity = zel::Trim(zel::XmlChildText(item, "Quantity"));
    purchase.Number = zel::DigitsToInt(purchase.ID);
    const auto date = ReadPurchaseDate(purchase.PurchaseDate);
    const auto quantity = ReadQuantity(purchase.Quantity);
    if (purchase.Number < 0) {
      purchase.Problem = "purchase number '" + purchase.ID + "' is below 0";
    } else if (!date || !quantity) {
      purchase.Problem = "purchase " + purchase.ID + " has " +
                         (!date ? "a PurchaseDate '" + purchase.PurchaseDate + "'"
                                : "a Quantity '" + purchase.Quantity + "'") +
                         " that cannot be read";
    } else {
      purchase.DateValue = *date;
      purchase.QuantityValue = *quantity;
    }
    purchases.push_back(std::move(purchase));
  }
  return purchases;
}

}  // namespace vx
