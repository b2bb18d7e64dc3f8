/*
 * Trims from both ends, scanning inward, every byte whose unsigned value is at most 0x20.
 */
#include "msgservice/common/blank_trim.h"

namespace vx {
namespace {

// The unsigned cast keeps bytes 0x80 and above from comparing as negative values.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string TrimBlanksAndControls(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace vx
