// The tag scanner reads vendor answers as text: whatever the vendor sends, it raises nothing and
// gives the trimmed text after the tag up to the next "<", never a "<" or surrounding blanks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/text.h"

using vx::TDataExchangerBLI;
using vxfuzz::Shown;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string tag = input.ConsumeRandomLengthString(24);
  const std::string value = input.ConsumeRandomLengthString(64);
  const std::string text = input.ConsumeRemainingBytesAsString();

  // Any answer and any tag.
  const std::string found = TDataExchangerBLI::GetTagValue(text, tag);
  const std::string shown =
      "tag '" + Shown(tag) + "' text '" + Shown(text) + "' gave '" + Shown(found) + "'";
  if (tag.empty() || zel::FindText(text, tag) == std::string::npos) {
    FUZZ_CHECK(found.empty(), shown);
  }
  FUZZ_CHECK(found.find('<') == std::string::npos, shown);
  if (!found.empty()) {
    FUZZ_CHECK(static_cast<unsigned char>(found.front()) > 0x20, shown);
    FUZZ_CHECK(static_cast<unsigned char>(found.back()) > 0x20, shown);
    FUZZ_CHECK(text.find(found) != std::string::npos, shown);
  }

  // An answer that holds the identifier after its tag, in any letter case: the identifier comes
  // back trimmed, whatever text without a "<" precedes the tag.
  if (value.find('<') != std::string::npos) return 0;
  const std::string prefix = text.substr(0, text.find('<'));
  const std::string answer = prefix + "<TransactionId>" + value + "</TransactionId>" + text;
  const std::string id = TDataExchangerBLI::GetTagValue(answer, "<transactionID>");
  FUZZ_CHECK(id == vx::TrimBlanksAndControls(value),
             "answer '" + Shown(answer) + "' gave '" + Shown(id) + "'");
  return 0;
}
