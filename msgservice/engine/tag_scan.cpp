/*
 * Returns the text between the first match of an opening tag and the next '<', trimmed of blanks
 * and control characters; an absent or empty tag gives an empty string.
 */
#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"

namespace vx {

std::string TDataExchangerBLI::GetTagValue(const std::string& Text, const std::string& OpenTag) {
  try {
    const size_t tag = zel::FindText(Text, OpenTag);
    if (tag == std::string::npos || OpenTag.empty()) return {};
    const size_t start = tag + OpenTag.size();
    // Without a later '<', the value runs to the end of the text.
    const size_t end = Text.find('<', start);
    return TrimBlanksAndControls(
        std::string_view(Text).substr(start, end == std::string::npos ? end : end - start));
  } catch (const std::exception& e) {
    zel::RaiseChained("GetTagValue:", e);
  }
}

}  // namespace vx
