#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the whole toolkit. All text inside the system is UTF-8; letter-case
// operations fold ASCII letters only, as the configuration files and SQL keywords need.
namespace zel {

std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Upper case of UTF-8 text letter by letter beyond ASCII too ("é" gives "É"; "ß" stays), as the
// databases' UPPER gives it for the accented letters of the Latin, Greek and Cyrillic scripts.
// Invalid UTF-8 is upper-cased in its ASCII letters only.
std::string Utf8UpperCase(std::string_view s);
// Case-insensitive (ASCII) comparisons.
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool ContainsText(std::string_view s, std::string_view part);
// Position of the first case-insensitive occurrence of `part`, or npos.
size_t FindText(std::string_view s, std::string_view part, size_t from = 0);

// Replaces every occurrence of `from` (non-empty) with `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view s);
// Number of characters (code points) of UTF-8 text.
size_t Utf8Length(std::string_view s);
// The first `count` characters of UTF-8 text; never splits a character.
std::string Utf8Left(std::string_view s, size_t count);

// `text` as XML element content: "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;";
// everything else (apostrophes and quotes too, which need no escape outside attributes) as it is.
std::string XmlText(std::string_view text);

// Windows-1252 bytes to UTF-8 (undefined code points become U+FFFD).
std::string Cp1252ToUtf8(std::string_view bytes);
// UTF-8 to Windows-1252 bytes; characters the code page cannot hold become '?'. Invalid UTF-8
// input is taken to be Windows-1252 already and copied unchanged.
std::string Utf8ToCp1252(std::string_view text);
// Text read from a source without a declared encoding: kept when valid UTF-8, else read as
// Windows-1252.
std::string EnsureUtf8(std::string_view bytes);

}  // namespace zel
