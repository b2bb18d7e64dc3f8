/*
 * Static cleaners and contact-mode predicates of TDataExchangerBLI, each a pure function of its
 * argument. The phone cleaner keeps only digits and turns a 10-digit number into 11 by prefixing
 * "1". The address cleaner trims and requires an "@" and a ".". The text and subject cleaners turn
 * "&" into "and" and trim. Each cleaner holds a TCleanerTrace, so its entry and exit are logged at
 * trace level.
 */
#include "msgservice/engine/contact_cleaning.h"

#include <algorithm>
#include <array>

#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

// The replacement runs before trimming, so blanks around "&" stay inside the text: "A & B" gives
// "A and B".
std::string ReplaceAmpersands(const std::string& value) {
  return TrimBlanksAndControls(zel::ReplaceAll(value, "&", "and"));
}

template <size_t N>
bool IsOneOf(const std::string& mode, const std::array<const char*, N>& words) {
  return std::any_of(words.begin(), words.end(), [&mode](const char* w) { return mode == w; });
}

const std::array<const char*, 6> kPhoneModes = {"HOME_PHONE", "WORK_PHONE", "CELL_PHONE",
                                                "PAT_HPHONE", "PAT_BPHONE", "PAT_CELL_P"};
const std::array<const char*, 3> kEmailModes = {"HOME_EMAIL", "WORK_EMAIL", "PAT_HOME_E"};
const std::array<const char*, 1> kTextModes = {"CELL_TEXT"};

}  // namespace

std::string TDataExchangerBLI::CleanPhoneNumber(const std::string& Value) {
  TCleanerTrace trace("CleanPhoneNumber");
  std::string digits;
  bool anyNonZero = false;
  for (const char c : Value) {
    if (c < '0' || c > '9') continue;
    digits += c;
    if (c != '0') anyNonZero = true;
  }
  // A 10-digit run starting "000" or an 11-digit run starting "1000" is cut to 7 digits, so the
  // length check below rejects it: "000-555-1234" gives empty text.
  if (digits.size() == 10 && digits.compare(0, 3, "000") == 0) digits.erase(0, 3);
  if (digits.size() == 11 && digits.compare(0, 4, "1000") == 0) digits.erase(0, 4);
  if (!anyNonZero || digits.size() < 10 || digits.size() > 11) return {};
  // "(555) 123-4567" gives "15551234567". A 10-digit run that already starts with "1" is rejected,
  // as is an 11-digit run that does not.
  if (digits.size() == 10) return digits[0] == '1' ? std::string() : "1" + digits;
  return digits[0] == '1' ? digits : std::string();
}

std::string TDataExchangerBLI::CleanEmailAddress(const std::string& Value) {
  TCleanerTrace trace("CleanEmailAddress");
  std::string address = TrimBlanksAndControls(Value);
  if (address.find('@') == std::string::npos || address.find('.') == std::string::npos) return {};
  return address;
}

std::string TDataExchangerBLI::CleanTextMessage(const std::string& Value) {
  TCleanerTrace trace("CleanTextMessage");
  return ReplaceAmpersands(Value);
}

std::string TDataExchangerBLI::CleanEmailSubject(const std::string& Value) {
  TCleanerTrace trace("CleanEmailSubject");
  return ReplaceAmpersands(Value);
}

bool TDataExchangerBLI::IsPhoneContactMode(const std::string& Mode) {
  return IsOneOf(Mode, kPhoneModes);
}

bool TDataExchangerBLI::IsEmailContactMode(const std::string& Mode) {
  return IsOneOf(Mode, kEmailModes);
}

bool TDataExchangerBLI::IsTextContactMode(const std::string& Mode) {
  return IsOneOf(Mode, kTextModes);
}

}  // namespace vx
