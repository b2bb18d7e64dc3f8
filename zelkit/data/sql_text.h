#pragma once

#include <string>

#include "zelkit/core/date_time.h"

// SQL text helpers: literals, provider quoting, and editing the WHERE clause of a statement.
namespace zel {

// "'" + text + "'", every apostrophe inside doubled so the value reaches the database intact.
std::string SQLQuote(const std::string& text);
// "'" + the value as "yyyy-mm-dd hh:nn:ss.zzz" + "'".
std::string SQLDateTime(TDateTime value);
// SQLDateTime of a text in the fixed "mm/dd/yyyy hh:nn:ss" format. Raises std::invalid_argument
// naming the text when it is not a date-time.
std::string SQLDateTimeFromText(const std::string& text);
// Fills the two "%s" of `format` with the provider's identifier quote: "`" for "MySQL", nothing
// for "InterBase"; empty text for any other provider.
std::string FormatForProvider(const std::string& format, const std::string& providerName);

// The top-level WHERE condition of a statement (without the keyword), or empty when it has none.
// Strings, quoted identifiers, comments and parenthesised sub-queries are skipped.
std::string WhereCondition(const std::string& sql);
// The statement with its top-level WHERE clause removed (the rest kept as it was).
std::string DeleteWhere(const std::string& sql);
// The statement with `condition` added to its top-level WHERE clause with AND (the existing
// condition is parenthesised), or a new WHERE clause placed before GROUP BY, HAVING, ORDER BY,
// PLAN, ROWS, LIMIT, UNION or FOR UPDATE, or at the end.
std::string AddWhere(const std::string& sql, const std::string& condition);

}  // namespace zel
