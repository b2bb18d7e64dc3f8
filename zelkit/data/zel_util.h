#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "zelkit/core/date_time.h"
// The executable, host and file-move helpers its callers use with these.
#include "zelkit/core/files.h"
#include "zelkit/core/process.h"

// Shared functions of the toolkit (unit ZelUtil): text helpers, minute arithmetic, version
// information. All are stateless and safe to call from any thread.
namespace zel {

// 0 gives false, 1 gives true; any other value raises EInvalidIntegerError
// ("Integer cannot be cast to a boolean"), which logs itself at error level.
bool IntToBool(int64_t value);

// Keeps the characters of "0123456789." and a "-" in the first position of the text, drops all
// others, and converts what is left to a 32-bit integer; 0 when that is not an integer ("12.5",
// "", "-", out of range). Never raises.
int32_t DigitsToInt(const std::string& text);

// The pieces between occurrences of `separator`, in order. An empty piece before a separator
// stays; a separator at the very end adds no empty last piece; empty text gives an empty list. An
// empty separator gives the whole text as one piece.
std::vector<std::string> Split(const std::string& text, const std::string& separator);
// Split with a one-character separator.
std::vector<std::string> SplitAtChar(const std::string& text, char separator);
// SplitAtChar with ";".
std::vector<std::string> SplitSemicolon(const std::string& text);
// Appends every item, trimmed, to `text`, with `separator` before every item but the first.
void JoinTrimmed(const std::vector<std::string>& items, const std::string& separator,
                 std::string& text);

// `offset` + 60 when the client is in daylight-saving time and respects it, else `offset`.
int OffsetMinutes(int offset, bool isDaylightSaving, bool respectDaylightSaving);
// The date-time moved by that many minutes (plain day-count arithmetic).
TDateTime AddMinutes(int64_t minutes, TDateTime value);

// A source of "now" (the local clock by default); tests and callers that work on another clock
// pass their own.
using TNowFunction = std::function<TDateTime()>;
// The time of day of now() (a fraction of a day) plus `minutes` modulo 1440 (the sign kept). A
// negative sum has one day added (the time of day of the previous day); a sum of one day or more
// is returned as it is, not wrapped.
TDateTime TimeOfDayWithOffset(int minutes, const TNowFunction& now = TDateTime::Now);

// An entry of the executable's version information: "FileVersion" and "ProductVersion" give the
// project version compiled in (kProductVersion); any other entry gives empty text. Entry names
// compare without regard to letter case.
std::string VersionInfoValue(const std::string& entryName);

// The text of `node`'s child element named `childName`; empty when the node is empty, has no such
// child, or the value cannot be read. Never raises.
std::string XmlChildText(const pugi::xml_node& node, const std::string& childName);

// When `list` holds a list: empties it, frees it and leaves the pointer empty.
template <typename List>
void ClearAndFree(std::unique_ptr<List>& list) {
  if (!list) return;
  list->clear();
  list.reset();
}

}  // namespace zel
