/*
 * Rewrites SQL that uses `:name` placeholders into positional `?` form for prepared statements.
 * ParsedSql::names gets one entry per placeholder, in order: the name, or an empty string for a
 * `?` already in the text. A single left-to-right scan copies quoted literals, identifiers and
 * comments untouched, so colons and question marks inside them never count as placeholders.
 * Statements that define stored code are recognised from their first few words; they skip the scan
 * and come back verbatim with no names.
 */
#include <cctype>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/driver.h"

namespace zel::driver {
namespace {

// A placeholder name must start with a letter or underscore, so `:1` stays literal text. Later
// characters may also be digits or `$`.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The statement's leading words, upper-cased, skipping blanks and comments.
std::vector<std::string> LeadingWords(std::string_view sql, size_t count) {
  std::vector<std::string> words;
  size_t i = 0;
  // Collects at most `count` words. Any character that is not a blank, a comment start or a name
  // character ends the scan, so `CREATE (` yields only CREATE.
  while (i < sql.size() && words.size() < count) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // An unclosed block comment consumes the rest of the text.
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (IsNameChar(c)) {
      const size_t start = i;
      while (i < sql.size() && IsNameChar(sql[i])) ++i;
      words.push_back(UpperCase(sql.substr(start, i - start)));
    } else {
      break;
    }
  }
  return words;
}

// CREATE / ALTER / RECREATE / CREATE OR ALTER of stored code: its body's `:variables` are not
// parameters.
bool DefinesStoredCode(std::string_view sql) {
  // Four words cover the longest prefix checked, CREATE OR ALTER plus the object kind. `CREATE OR
  // ALTER TRIGGER t` reads CREATE, OR, ALTER, TRIGGER; the object word sits at index 3, and the
  // result is true.
  const auto w = LeadingWords(sql, 4);
  if (w.empty()) return false;
  size_t objectWord = 1;
  if (w[0] == "CREATE" && w.size() >= 3 && w[1] == "OR" && w[2] == "ALTER") {
    objectWord = 3;
  } else if (w[0] != "CREATE" && w[0] != "ALTER" && w[0] != "RECREATE") {
    return false;
  }
  // Too few words, as in a bare `CREATE` or `CREATE OR ALTER` alone, means no stored code.
  if (w.size() <= objectWord) return false;
  const std::string& o = w[objectWord];
  return o == "PROCEDURE" || o == "TRIGGER" || o == "FUNCTION" || o == "PACKAGE";
}

}  // namespace

// Example: `select * from t where a = :a and b = ?` becomes `select * from t where a = ? and b =
// ?`, with names a and an empty string.
ParsedSql ParseNamedParams(std::string_view sql) {
  ParsedSql out;
  // Stored code bodies use `:var` for their own local variables, so rewriting them would corrupt
  // the definition.
  if (DefinesStoredCode(sql)) {
    out.sql = std::string(sql);
    return out;
  }
  // The output is never longer than the input, since each `:name` shrinks to a single `?`.
  out.sql.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted literal or identifier; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.sql.append(sql.substr(i, j - i));  // an unterminated literal runs to the end
      i = j;
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // A line comment stops before its newline, which is then copied as an ordinary character.
      const size_t end = sql.find('\n', i);
      const size_t stop = end == std::string_view::npos ? n : end;
      out.sql.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? n : end + 2;
      out.sql.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == ':') {
      // A doubled colon is copied as it is and both characters are skipped, so `x::int` never
      // yields a parameter named int.
      if (i + 1 < n && sql[i + 1] == ':') {
        out.sql.append("::");
        i += 2;
        continue;
      }
      if (i + 1 < n && IsNameStart(sql[i + 1])) {
        size_t j = i + 1;
        while (j < n && IsNameChar(sql[j])) ++j;
        out.names.emplace_back(sql.substr(i + 1, j - i - 1));
        out.sql.push_back('?');
        i = j;
        continue;
      }
    }
    // A bare `?` stays in the text and gets an empty name, keeping names aligned with the
    // placeholders. A colon not followed by a name start also lands here and is copied unchanged.
    if (c == '?') out.names.emplace_back();
    out.sql.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace zel::driver
