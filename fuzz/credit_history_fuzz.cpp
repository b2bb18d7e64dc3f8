// The portal's credit-history answer, read from any body without raising: a body that is not XML
// gives no list; every purchase is either recorded with a sound number, date and quantity, or
// carries the reason it is not. A list the portal wrote from known purchases reads back as them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "msgservice/engine/credit_history.h"
#include "zelkit/core/date_time.h"
#include "zelkit/core/text.h"

using vxfuzz::Shown;
using zel::driver::Value;

namespace {

// Purchases that carry a Problem are skipped. For each other purchase, the number must not be
// negative, and each value must agree with its text: a null value goes with empty text, and a set
// value has the matching kind.
void CheckPurchases(const std::vector<vx::TCreditPurchase>& purchases, const std::string& shown) {
  for (const vx::TCreditPurchase& p : purchases) {
    if (!p.Problem.empty()) continue;
    FUZZ_CHECK(p.Number >= 0, shown);
    FUZZ_CHECK(p.DateValue.IsNull() || p.DateValue.GetKind() == Value::Kind::DateTime, shown);
    FUZZ_CHECK(p.DateValue.IsNull() == p.PurchaseDate.empty(), shown);
    FUZZ_CHECK(p.QuantityValue.IsNull() || p.QuantityValue.GetKind() == Value::Kind::Int64, shown);
    FUZZ_CHECK(p.QuantityValue.IsNull() == p.Quantity.empty(), shown);
  }
}

// One purchase as the round trip writes it, kept so the parsed list can be compared field by
// field.
struct TKnown {
  int32_t Number;
  int Parts[7];  // year .. millisecond
  // Picks which of the two date forms is written for this purchase.
  bool Iso;
  int32_t Quantity;
};

// Writes the purchases as the portal does and checks that they read back.
void RoundTrip(FuzzedDataProvider& input) {
  // Between zero and eight purchases, so an empty MessageCredits list is covered too.
  std::vector<TKnown> known(input.ConsumeIntegralInRange<int>(0, 8));
  pugi::xml_document document;
  pugi::xml_node credits = document.append_child("Response").append_child("MessageCredits");
  for (TKnown& k : known) {
    k.Number = input.ConsumeIntegral<int32_t>();
    k.Parts[0] = input.ConsumeIntegralInRange(1, 9999);
    k.Parts[1] = input.ConsumeIntegralInRange(1, 12);
    // The day stays within 1..28 so that every year and month gives a valid date, and FromParts
    // below never raises.
    k.Parts[2] = input.ConsumeIntegralInRange(1, 28);
    k.Parts[3] = input.ConsumeIntegralInRange(0, 23);
    k.Parts[4] = input.ConsumeIntegralInRange(0, 59);
    k.Parts[5] = input.ConsumeIntegralInRange(0, 59);
    k.Iso = input.ConsumeBool();
    // Only the ISO form carries milliseconds, so the other form expects millisecond 0.
    k.Parts[6] = k.Iso ? input.ConsumeIntegralInRange(0, 999) : 0;
    k.Quantity = input.ConsumeIntegral<int32_t>();
    // The note is consumed only to vary the body; nothing checks it after reading.
    const std::string note = input.ConsumeRandomLengthString(16);

    // The longest text is the ISO form with a four-digit year: 23 characters plus the terminator.
    char date[40];
    if (k.Iso) {
      // For example, 2024-03-05 07:08:09.010 gives "2024-03-05T07:08:09.010", and the other form
      // gives "03/05/2024 07:08:09" (month first).
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", k.Parts[0], k.Parts[1],
                    k.Parts[2], k.Parts[3], k.Parts[4], k.Parts[5], k.Parts[6]);
    } else {
      std::snprintf(date, sizeof date, "%02d/%02d/%04d %02d:%02d:%02d", k.Parts[1], k.Parts[2],
                    k.Parts[0], k.Parts[3], k.Parts[4], k.Parts[5]);
    }
    pugi::xml_node item = credits.append_child("MessageCredit");
    // The ID is any int32, so negative numbers reach the reader as well.
    item.append_child("ID").text().set(std::to_string(k.Number).c_str());
    item.append_child("Note").text().set(zel::EnsureUtf8(note).c_str());
    item.append_child("PurchaseDate").text().set(date);
    item.append_child("Quantity").text().set(std::to_string(k.Quantity).c_str());
  }
  std::ostringstream body;
  document.save(body);
  const std::string shown = "body '" + Shown(body.str()) + "'";

  const auto purchases = vx::ReadCreditHistory(body.str());
  FUZZ_CHECK(purchases && purchases->size() == known.size(), shown);
  CheckPurchases(*purchases, shown);
  for (size_t i = 0; i < known.size(); ++i) {
    const TKnown& k = known[i];
    const vx::TCreditPurchase& p = (*purchases)[i];
    FUZZ_CHECK(p.Number == k.Number, shown);
    // A negative number must come back with a problem, and a number zero or above without one.
    FUZZ_CHECK(p.Problem.empty() == (k.Number >= 0), shown + " problem '" + p.Problem + "'");
    if (!p.Problem.empty()) continue;
    const zel::TDateTime expected = zel::TDateTime::FromParts(
        k.Parts[0], k.Parts[1], k.Parts[2], k.Parts[3], k.Parts[4], k.Parts[5], k.Parts[6]);
    // Dates are compared in total milliseconds, so both written forms must reach the same instant.
    FUZZ_CHECK(p.DateValue.AsDateTime().TotalMilliseconds() == expected.TotalMilliseconds(),
               shown + " date " + p.PurchaseDate);
    FUZZ_CHECK(p.QuantityValue.AsInt64() == k.Quantity, shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the mode, so empty input has nothing to test.
  if (size == 0) return 0;
  // An even first byte feeds the rest as a raw body; an odd one builds a known list instead.
  if (data[0] % 2 == 0) {
    // Any body, as the service hands it over (UTF-8).
    const std::string body =
        zel::EnsureUtf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const auto purchases = vx::ReadCreditHistory(body);
    if (purchases) CheckPurchases(*purchases, "body '" + Shown(body) + "'");
    return 0;
  }
  FuzzedDataProvider input(data + 1, size - 1);
  RoundTrip(input);
  return 0;
}
