#include "zelkit/data/sql_text.h"

#include <cctype>
#include <vector>

#include "zelkit/core/text.h"

namespace zel {
namespace {

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A keyword found at parenthesis depth 0, outside strings and comments.
struct Keyword {
  size_t pos;
  std::string word;  // upper case
};

// Top-level words of a statement, in order.
std::vector<Keyword> TopLevelWords(const std::string& sql) {
  std::vector<Keyword> words;
  int depth = 0;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text or identifier; a doubled quote stays inside.
      ++i;
      while (i < n) {
        if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (IsWordChar(c)) {
      const size_t start = i;
      while (i < n && IsWordChar(sql[i])) ++i;
      if (depth == 0 && (start == 0 || sql[start - 1] != ':')) {
        words.push_back({start, UpperCase(sql.substr(start, i - start))});
      }
    } else {
      ++i;
    }
  }
  return words;
}

bool EndsWhere(const std::vector<Keyword>& words, size_t k) {
  const std::string& w = words[k].word;
  const bool nextIsBy = k + 1 < words.size() && words[k + 1].word == "BY";
  if ((w == "GROUP" || w == "ORDER") && nextIsBy) return true;
  if (w == "FOR" && k + 1 < words.size() && words[k + 1].word == "UPDATE") return true;
  return w == "HAVING" || w == "PLAN" || w == "ROWS" || w == "LIMIT" || w == "UNION" ||
         w == "WINDOW" || w == "RETURNING" || w == "OFFSET" || w == "FETCH";
}

// Positions of the WHERE keyword, of its condition's start and of the clause's end; npos for the
// keyword when there is none (then `end` is where a new clause goes).
struct WhereSpan {
  size_t keyword = std::string::npos;
  size_t condition = std::string::npos;
  size_t end = std::string::npos;
};

WhereSpan FindWhere(const std::string& sql) {
  const auto words = TopLevelWords(sql);
  WhereSpan span;
  span.end = sql.size();
  size_t k = 0;
  for (; k < words.size(); ++k) {
    if (words[k].word == "WHERE") {
      span.keyword = words[k].pos;
      span.condition = words[k].pos + 5;
      ++k;
      break;
    }
    if (EndsWhere(words, k)) {
      span.end = words[k].pos;
      return span;
    }
  }
  for (; k < words.size(); ++k) {
    if (EndsWhere(words, k)) {
      span.end = words[k].pos;
      break;
    }
  }
  return span;
}

// Whether the end of `text` lies inside a "--" comment, which only a line break ends: text put
// after it on the same line would be part of the comment.
bool EndsInLineComment(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      while (i < n && text[i] != c) ++i;  // a doubled quote reads as two strings
      ++i;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      while (i < n && text[i] != '\n') ++i;
      if (i == n) return true;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else {
      ++i;
    }
  }
  return false;
}

// `a` and `b` joined by a blank, or by a line break when `a` ends in a line comment.
std::string JoinClauses(const std::string& a, const std::string& b) {
  return a + (EndsInLineComment(a) ? "\n" : " ") + b;
}

}  // namespace

std::string SQLQuote(const std::string& text) { return "'" + ReplaceAll(text, "'", "''") + "'"; }

std::string SQLDateTime(TDateTime value) {
  return "'" + FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value) + "'";
}

std::string SQLDateTimeFromText(const std::string& text) {
  return SQLDateTime(ParseDateTime(text));
}

std::string FormatForProvider(const std::string& format, const std::string& providerName) {
  std::string quote;
  if (providerName == "MySQL") {
    quote = "`";
  } else if (providerName != "InterBase") {
    return {};
  }
  std::string out = format;
  for (int i = 0; i < 2; ++i) {
    const size_t pos = out.find("%s");
    if (pos == std::string::npos) break;
    out.replace(pos, 2, quote);
  }
  return out;
}

std::string WhereCondition(const std::string& sql) {
  const WhereSpan span = FindWhere(sql);
  if (span.keyword == std::string::npos) return {};
  return Trim(sql.substr(span.condition, span.end - span.condition));
}

std::string DeleteWhere(const std::string& sql) {
  const WhereSpan span = FindWhere(sql);
  if (span.keyword == std::string::npos) return sql;
  std::string head = TrimRight(sql.substr(0, span.keyword));
  std::string tail = sql.substr(span.end);
  return tail.empty() ? head : JoinClauses(head, TrimLeft(tail));
}

std::string AddWhere(const std::string& sql, const std::string& condition) {
  const WhereSpan span = FindWhere(sql);
  const std::string head =
      TrimRight(sql.substr(0, span.keyword == std::string::npos ? span.end : span.keyword));
  const std::string tail = TrimLeft(sql.substr(span.end));
  std::string clause;
  if (span.keyword == std::string::npos) {
    clause = "WHERE " + condition;
  } else {
    std::string existing = Trim(sql.substr(span.condition, span.end - span.condition));
    if (EndsInLineComment(existing)) existing += "\n";
    clause = "WHERE (" + existing + ") AND " + condition;
  }
  return tail.empty() ? JoinClauses(head, clause) : JoinClauses(JoinClauses(head, clause), tail);
}

}  // namespace zel
