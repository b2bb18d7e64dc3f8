#include "msgservice/engine/credit_history.h"

#include <charconv>
#include <pugixml.hpp>
#include <regex>

#include "zelkit/core/date_time.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_util.h"

namespace vx {

namespace {

// A purchase date: "mm/dd/yyyy hh:nn:ss" or ISO 8601. Empty: no date (NULL). Nothing when the
// text is neither.
std::optional<zel::driver::Value> ReadPurchaseDate(const std::string& text) {
  if (text.empty()) return zel::driver::Value();
  static const std::regex kIso(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)");
  std::smatch m;
  try {
    if (std::regex_match(text, m, kIso)) {
      std::string fraction = m[7].matched ? m[7].str() : "0";
      fraction = (fraction + "00").substr(0, 3);
      const int parts[] = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),    std::stoi(m[4]),
                           std::stoi(m[5]), std::stoi(m[6]), std::stoi(fraction)};
      if (!zel::TDateTime::IsValid(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                                   parts[6])) {
        return std::nullopt;
      }
      return zel::driver::Value::FromDateTime(zel::TDateTime::FromParts(
          parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]));
    }
    return zel::driver::Value::FromDateTime(zel::ParseDateTime(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A quantity of credits: a whole decimal number. Empty: no quantity (NULL). Nothing when the text
// is not a whole number.
std::optional<zel::driver::Value> ReadQuantity(const std::string& text) {
  if (text.empty()) return zel::driver::Value();
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] =
      std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), end, value);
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
