/*
 * Chooses the tick divisors for a client count and formats a number with thousands groups and four
 * decimals.
 */
#include "msgservice/cycle/cycle_cadence.h"

#include <cmath>
#include <cstdio>

namespace vx {

TCycleCadence CadenceForClients(int clients) {
  if (clients <= 10) return {3, 60};
  // 600 / (3c) = 200 / c, rounded half to even in integers.
  int quotient = 200 / clients;
  const int twiceRemainder = 2 * (200 % clients);
  // Example: 16 clients give 12 remainder 8, twice 16 equals clients and 12 is even, so 12 stays.
  // 400 clients give 0, clamped to 1.
  if (twiceRemainder > clients || (twiceRemainder == clients && quotient % 2 == 1)) ++quotient;
  return {1, quotient < 1 ? 1 : quotient};
}

std::string FormatThousands4(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", std::fabs(value));
  const std::string plain(buffer);
  const size_t point = plain.find('.');
  const std::string whole = plain.substr(0, point);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  // A value that rounds to all zeros, such as -0.00001, prints without a minus sign.
  const bool negative = value < 0 && plain.find_first_not_of("0.") != std::string::npos;
  return (negative ? "-" : "") + grouped + plain.substr(point);
}

}  // namespace vx
