// The contact and content cleaners take whatever a practice typed: each gives a usable value or
// empty text, never raises, and cleaning a cleaned value changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/text.h"

using vx::TDataExchangerBLI;
using vxfuzz::Shown;

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string DigitsOf(const std::string& s) {
  std::string digits;
  for (const char c : s) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

void CheckTrimmed(const std::string& out, const std::string& shown) {
  if (out.empty()) return;
  FUZZ_CHECK(!IsBlankOrControl(out.front()) && !IsBlankOrControl(out.back()), shown);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string shownIn = "input '" + Shown(value) + "'";

  // A phone number is exactly 11 digits beginning with "1", made of the input's digits (a
  // country code "1" added to a 10-digit number, leading zeros of a "000" or "1000" prefix
  // dropped).
  const std::string phone = TDataExchangerBLI::CleanPhoneNumber(value);
  const std::string shownPhone = shownIn + " phone '" + phone + "'";
  if (!phone.empty()) {
    FUZZ_CHECK(phone.size() == 11 && phone[0] == '1' && DigitsOf(phone) == phone, shownPhone);
    const std::string digits = DigitsOf(value);
    const bool fromDigits = digits.size() >= 10 && digits.ends_with(phone.substr(1)) &&
                            digits.find_first_not_of('0') != std::string::npos;
    FUZZ_CHECK(fromDigits, shownPhone);
    FUZZ_CHECK(TDataExchangerBLI::CleanPhoneNumber(phone) == phone, shownPhone);
  }

  // An e-mail address is the input trimmed, holding "@" and "."; else empty.
  const std::string email = TDataExchangerBLI::CleanEmailAddress(value);
  const std::string shownEmail = shownIn + " e-mail '" + Shown(email) + "'";
  if (!email.empty()) {
    FUZZ_CHECK(email == vx::TrimBlanksAndControls(value), shownEmail);
    FUZZ_CHECK(email.find('@') != std::string::npos && email.find('.') != std::string::npos,
               shownEmail);
    FUZZ_CHECK(TDataExchangerBLI::CleanEmailAddress(email) == email, shownEmail);
  } else {
    const std::string trimmed = vx::TrimBlanksAndControls(value);
    FUZZ_CHECK(trimmed.find('@') == std::string::npos || trimmed.find('.') == std::string::npos,
               shownEmail);
  }

  // Message text and subject: no "&" left, trimmed, UTF-8 kept valid.
  for (const std::string& cleaned :
       {TDataExchangerBLI::CleanTextMessage(value), TDataExchangerBLI::CleanEmailSubject(value)}) {
    const std::string shown = shownIn + " cleaned '" + Shown(cleaned) + "'";
    FUZZ_CHECK(cleaned.find('&') == std::string::npos, shown);
    CheckTrimmed(cleaned, shown);
    if (zel::IsValidUtf8(value)) FUZZ_CHECK(zel::IsValidUtf8(cleaned), shown);
    FUZZ_CHECK(TDataExchangerBLI::CleanTextMessage(cleaned) == cleaned, shown);
  }
  return 0;
}
