/*
 * Implements the driver's value model. Value is a tagged variant holding NULL, an integer, a
 * double, an exact Decimal, text, bytes, a date-time or a boolean. Its As readers convert between
 * these kinds, raising ConversionError that names the field when a conversion is refused or fails.
 * Decimal keeps an int64 unscaled count plus a decimal scale, so 12.50 is 1250 at scale 2. A
 * date-time value also records whether it stands for a date, a time or both, which changes its
 * text form and its equality.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/driver.h"

namespace zel::driver {
namespace {

// Eighteen digits always fit in int64, whose maximum is about 9.22e18, so Parse can accumulate
// digits without overflow.
constexpr int kMaxDecimalDigits = 18;

// Exact for n up to 18; Decimal::Parse never produces a larger scale.
int64_t Pow10(int n) {
  int64_t r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// An empty field name gives the generic subject "Value".
std::string Subject(std::string_view what) {
  return what.empty() ? std::string("Value") : "Field '" + std::string(what) + "'";
}

[[noreturn]] void NullError(std::string_view what, std::string_view target) {
  throw ConversionError(Subject(what) + " is NULL and cannot be read as " + std::string(target));
}

[[noreturn]] void KindError(std::string_view what, std::string_view from, std::string_view target) {
  throw ConversionError(Subject(what) + " holds " + std::string(from) + " and cannot be read as " +
                        std::string(target));
}

[[noreturn]] void TextError(std::string_view what, const std::string& text,
                            std::string_view target) {
  std::string msg = "'" + text + "' is not a valid " + std::string(target) + " value";
  if (!what.empty()) msg += " (field '" + std::string(what) + "')";
  throw ConversionError(msg);
}

// Rounds half away from zero into int64, or fails when out of range.
bool RoundToInt64(double d, int64_t* out) {
  if (!std::isfinite(d)) return false;
  const double r = std::round(d);
  // The bounds are plus and minus 2^63 as doubles. 2^63 itself has no int64 counterpart, hence the
  // strict upper bound, while -2^63 is accepted.
  if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

bool ParseInt64(std::string_view text, int64_t* out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  // from_chars refuses a leading '+', so it is skipped here; a lone "+" then fails. Trailing
  // characters or overflow also give false.
  if (*b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

bool ParseDouble(std::string_view text, double* out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  // strtod follows the C locale's decimal point; the process never changes LC_NUMERIC.
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  // The whole trimmed text must be consumed and out-of-range results are refused, so "1.5x" and
  // "1e999" both fail.
  if (end != t.c_str() + t.size() || errno == ERANGE) return false;
  *out = d;
  return true;
}

std::string FormatDouble(double d) {
  char buf[40];
  // Fifteen significant digits print 0.1 as "0.1" rather than its binary expansion. Large or tiny
  // magnitudes come out in exponent form, such as "1e+20".
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// Reads "yyyy-mm-dd[( |T)hh:nn[:ss[.fff]]]".
bool ParseIsoDateTime(std::string_view t, TDateTime* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // Reads exactly `len` ASCII digits at `pos` and refuses when the text is too short, so every
  // index below is bounds-checked through it.
  auto num = [&](size_t pos, size_t len, int* v) {
    if (pos + len > t.size()) return false;
    int r = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      r = r * 10 + (t[i] - '0');
    }
    *v = r;
    return true;
  };
  if (!num(0, 4, &y) || t.size() < 10 || t[4] != '-' || !num(5, 2, &mo) || t[7] != '-' ||
      !num(8, 2, &d)) {
    return false;
  }
  size_t pos = 10;
  if (pos < t.size()) {
    // After the date, the text must continue with a space or T, a two-digit hour, a colon and a
    // two-digit minute. Any other trailing text rejects the whole value.
    if ((t[pos] != ' ' && t[pos] != 'T') || !num(pos + 1, 2, &h) || pos + 3 >= t.size() ||
        t[pos + 3] != ':' || !num(pos + 4, 2, &mi)) {
      return false;
    }
    pos += 6;
    if (pos < t.size()) {
      if (t[pos] != ':' || !num(pos + 1, 2, &s)) return false;
      pos += 3;
      if (pos < t.size()) {
        if (t[pos] != '.' || pos + 1 >= t.size()) return false;
        // Up to millisecond precision; further digits are cut.
        int scale = 100;
        for (size_t i = pos + 1; i < t.size(); ++i) {
          if (t[i] < '0' || t[i] > '9') return false;
          // Fraction digits are weighted 100, 10, then 1: ".5" adds 500 ms and ".25" adds 250.
          ms += (t[i] - '0') * scale;
          scale /= 10;
        }
      }
    }
  }
  // Calendar and clock ranges are checked only here, not while reading digits, so a month of 13 is
  // refused at this point.
  if (!TDateTime::IsValid(y, mo, d, h, mi, s, ms)) return false;
  *out = TDateTime::FromParts(y, mo, d, h, mi, s, ms);
  return true;
}

}  // namespace

std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::Unknown:
      return "Unknown";
    case FieldType::SmallInt:
      return "SmallInt";
    case FieldType::Integer:
      return "Integer";
    case FieldType::BigInt:
      return "BigInt";
    case FieldType::Float:
      return "Float";
    case FieldType::Double:
      return "Double";
    case FieldType::Numeric:
      return "Numeric";
    case FieldType::String:
      return "String";
    case FieldType::Memo:
      return "Memo";
    case FieldType::Blob:
      return "Blob";
    case FieldType::Date:
      return "Date";
    case FieldType::Time:
      return "Time";
    case FieldType::DateTime:
      return "DateTime";
    case FieldType::Boolean:
      return "Boolean";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

// --- Decimal ---------------------------------------------------------------------------------

Decimal Decimal::Parse(std::string_view text) {
  // Accepts an optional sign, digits and at most one point, with no blanks or exponent; a second
  // point fails as a non-digit. "-12.50" yields unscaled -1250 at scale 2, and "5." yields 5 at
  // scale 0.
  const std::string original(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t unscaled = 0;
  int scale = 0;
  int digits = 0;
  int significant = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9')
      throw ConversionError("'" + original + "' is not a valid decimal value");
    ++digits;
    // Leading zeros are not counted, so "000.5" holds one significant digit. Fraction digits still
    // count toward the scale limit even when they are zero.
    if (significant > 0 || c != '0') ++significant;
    if (significant > kMaxDecimalDigits || (point && scale >= kMaxDecimalDigits)) {
      throw ConversionError("'" + original + "' has more digits than an exact decimal holds");
    }
    unscaled = unscaled * 10 + (c - '0');
    if (point) ++scale;
  }
  // Text with no digits at all, such as "", "-" or ".", is refused.
  if (digits == 0) throw ConversionError("'" + original + "' is not a valid decimal value");
  return Decimal{negative ? -unscaled : unscaled, scale};
}

std::string Decimal::ToString() const {
  // Work on the magnitude as unsigned so INT64_MIN does not overflow.
  const bool negative = unscaled < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(unscaled) : unscaled;
  std::string digits = std::to_string(mag);
  if (scale > 0) {
    // Pads with zeros so a digit stays before the point: unscaled 5 at scale 3 becomes "0005" and
    // then "0.005".
    if (digits.size() <= static_cast<size_t>(scale)) {
      digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

double Decimal::ToDouble() const {
  // Through text so that 0.1 is the nearest double to 0.1, not 1 * 10^-1 computed inexactly.
  return std::strtod(ToString().c_str(), nullptr);
}

bool operator==(const Decimal& a, const Decimal& b) {
  // Bring both to the larger scale; compare in 128 bits to avoid overflow.
  const int s = std::max(a.scale, b.scale);
  // Example: 1.5 (15 at scale 1) and 1.50 (150 at scale 2) both become 150 at scale 2 and compare
  // equal.
  const __int128 x = static_cast<__int128>(a.unscaled) * Pow10(s - a.scale);
  const __int128 y = static_cast<__int128>(b.unscaled) * Pow10(s - b.scale);
  return x == y;
}

// --- Value -----------------------------------------------------------------------------------

Value Value::FromInt64(int64_t v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::FromDouble(double v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::FromDecimal(Decimal v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::FromText(std::string utf8) {
  Value r;
  r.v_ = std::move(utf8);
  return r;
}
Value Value::FromBytes(std::string bytes) {
  Value r;
  r.v_ = Bytes{std::move(bytes)};
  return r;
}
// Date-time factories record which part the value stands for. FromDate and FromTime also drop the
// other part, so a Date never carries a time of day.
Value Value::FromDateTime(TDateTime v) {
  Value r;
  r.v_ = v;
  r.datePart_ = DatePart::DateTime;
  return r;
}
Value Value::FromDate(TDateTime v) {
  Value r;
  r.v_ = v.DatePart();
  r.datePart_ = DatePart::Date;
  return r;
}
Value Value::FromTime(TDateTime v) {
  Value r;
  r.v_ = v.TimePart();
  r.datePart_ = DatePart::Time;
  return r;
}
Value Value::FromBool(bool v) {
  Value r;
  r.v_ = v;
  return r;
}

// Kind's enumerators must stay in the same order as v_'s alternatives, because the variant index
// is cast straight to Kind.
Value::Kind Value::GetKind() const { return static_cast<Kind>(v_.index()); }

namespace {
std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "NULL";
    case Value::Kind::Int64:
      return "an integer";
    case Value::Kind::Double:
      return "a floating-point number";
    case Value::Kind::Decimal:
      return "a decimal";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Bytes:
      return "binary data";
    case Value::Kind::DateTime:
      return "a date-time";
    case Value::Kind::Boolean:
      return "a boolean";
  }
  return "?";
}
}  // namespace

// Unlike the other readers, this one reads NULL as an empty string and never raises; every kind
// has a text form.
std::string Value::AsString(std::string_view) const {
  switch (GetKind()) {
    case Kind::Null:
      return {};
    case Kind::Int64:
      return std::to_string(std::get<int64_t>(v_));
    case Kind::Double:
      return FormatDouble(std::get<double>(v_));
    case Kind::Decimal: {
      std::string s = std::get<Decimal>(v_).ToString();
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      return s == "-0" ? "0" : s;
    }
    case Kind::Text:
      return std::get<std::string>(v_);
    case Kind::Bytes:
      return std::get<Bytes>(v_).data;
    case Kind::DateTime: {
      const TDateTime d = std::get<TDateTime>(v_);
      switch (datePart_) {
        case DatePart::Date:
          return FormatDateTime("mm/dd/yyyy", d);
        case DatePart::Time:
          return FormatDateTime("hh:nn:ss", d);
        case DatePart::DateTime:
          // A date-time at exactly midnight prints as a date alone.
          return d.TimePart().Value() == 0 ? FormatDateTime("mm/dd/yyyy", d)
                                           : FormatDateTime("mm/dd/yyyy hh:nn:ss", d);
      }
      return {};
    }
    case Kind::Boolean:
      return std::get<bool>(v_) ? "True" : "False";
  }
  return {};
}

int64_t Value::AsInt64(std::string_view what) const {
  constexpr std::string_view target = "an integer";
  switch (GetKind()) {
    case Kind::Null:
      NullError(what, target);
    case Kind::Int64:
      return std::get<int64_t>(v_);
    case Kind::Double: {
      int64_t r;
      // Doubles round half away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN, infinity and
      // values beyond int64 raise.
      if (!RoundToInt64(std::get<double>(v_), &r)) KindError(what, "a number out of range", target);
      return r;
    }
    case Kind::Decimal: {
      const Decimal d = std::get<Decimal>(v_);
      const int64_t p = Pow10(d.scale);
      // Example: -12.50 is unscaled -1250 at scale 2. p is 100, q is -12 and rem is -50; since 100
      // >= 100, the result moves away from zero to -13.
      int64_t q = d.unscaled / p;
      const int64_t rem = d.unscaled % p;
      // Half away from zero; |rem| * 2 cannot overflow as |rem| < p <= 10^18.
      if (rem != 0 && (rem < 0 ? -rem : rem) * 2 >= p) q += d.unscaled < 0 ? -1 : 1;
      return q;
    }
    case Kind::Text: {
      const std::string& t = std::get<std::string>(v_);
      int64_t r;
      // Text must be a whole integer after trimming, so "12.0" or "1e3" raise instead of being
      // rounded.
      if (!ParseInt64(t, &r)) TextError(what, t, "integer");
      return r;
    }
    case Kind::Boolean:
      return std::get<bool>(v_) ? 1 : 0;
    case Kind::Bytes:
    case Kind::DateTime:
      KindError(what, KindName(GetKind()), target);
  }
  // Reached only if the variant index falls outside Kind's enumerators.
  KindError(what, KindName(GetKind()), target);
}

int32_t Value::AsInteger(std::string_view what) const {
  const int64_t v = AsInt64(what);
  // Out-of-range values raise instead of wrapping: 3000000000 reads as int64 but is refused here.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw ConversionError(Subject(what) + " value " + std::to_string(v) +
                          " is out of the range of a 32-bit integer");
  }
  return static_cast<int32_t>(v);
}

double Value::AsFloat(std::string_view what) const {
  constexpr std::string_view target = "a floating-point number";
  switch (GetKind()) {
    case Kind::Null:
      NullError(what, target);
    case Kind::Int64:
      return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Double:
      return std::get<double>(v_);
    case Kind::Decimal:
      return std::get<Decimal>(v_).ToDouble();
    case Kind::Text: {
      const std::string& t = std::get<std::string>(v_);
      double r;
      if (!ParseDouble(t, &r)) TextError(what, t, "floating point");
      return r;
    }
    case Kind::DateTime:
      // A date-time reads as its TDateTime serial number.
      return std::get<TDateTime>(v_).Value();
    case Kind::Boolean:
      return std::get<bool>(v_) ? 1.0 : 0.0;
    case Kind::Bytes:
      KindError(what, KindName(GetKind()), target);
  }
  KindError(what, KindName(GetKind()), target);
}

Decimal Value::AsDecimal(std::string_view what) const {
  constexpr std::string_view target = "a decimal";
  switch (GetKind()) {
    case Kind::Null:
      NullError(what, target);
    case Kind::Int64:
      return Decimal{std::get<int64_t>(v_), 0};
    case Kind::Double: {
      const std::string t = FormatDouble(std::get<double>(v_));
      // The %.15g text is checked for an exponent and for the letters of nan and inf. 0.1 formats
      // as "0.1" and becomes 1 at scale 1, while 1e20 formats as "1e+20" and is refused.
      if (t.find_first_of("eEna") != std::string::npos) {
        KindError(what, "a number without an exact decimal form", target);
      }
      return Decimal::Parse(t);
    }
    case Kind::Decimal:
      return std::get<Decimal>(v_);
    case Kind::Text: {
      const std::string& t = std::get<std::string>(v_);
      try {
        // The Parse error is replaced by one that names the original untrimmed text and the field.
        return Decimal::Parse(Trim(t));
      } catch (const ConversionError&) {
        TextError(what, t, "decimal");
      }
    }
    case Kind::Boolean:
      return Decimal{std::get<bool>(v_) ? 1 : 0, 0};
    case Kind::Bytes:
    case Kind::DateTime:
      KindError(what, KindName(GetKind()), target);
  }
  KindError(what, KindName(GetKind()), target);
}

TDateTime Value::AsDateTime(std::string_view what) const {
  constexpr std::string_view target = "a date-time";
  switch (GetKind()) {
    case Kind::Null:
      NullError(what, target);
    case Kind::DateTime:
      return std::get<TDateTime>(v_);
    case Kind::Int64:
      // Numbers are taken as TDateTime serial values, the same double that AsFloat returns for a
      // date-time.
      return TDateTime(static_cast<double>(std::get<int64_t>(v_)));
    case Kind::Double:
      return TDateTime(std::get<double>(v_));
    case Kind::Decimal:
      return TDateTime(std::get<Decimal>(v_).ToDouble());
    case Kind::Text: {
      const std::string t = Trim(std::get<std::string>(v_));
      TDateTime r;
      // The ISO form is tried first. ParseDateTime runs only when the ISO form does not match, and
      // any std::exception it throws becomes a ConversionError naming the untrimmed text.
      if (ParseIsoDateTime(t, &r)) return r;
      try {
        return ParseDateTime(t);
      } catch (const std::exception&) {
        TextError(what, std::get<std::string>(v_), "date and time");
      }
    }
    case Kind::Bytes:
    case Kind::Boolean:
      KindError(what, KindName(GetKind()), target);
  }
  KindError(what, KindName(GetKind()), target);
}

bool Value::AsBoolean(std::string_view what) const {
  constexpr std::string_view target = "a boolean";
  switch (GetKind()) {
    case Kind::Null:
      NullError(what, target);
    case Kind::Boolean:
      return std::get<bool>(v_);
    case Kind::Int64:
      return std::get<int64_t>(v_) != 0;
    case Kind::Decimal:
      // A decimal is true when its unscaled count is nonzero, so 0.00 is false at any scale.
      return std::get<Decimal>(v_).unscaled != 0;
    case Kind::Text: {
      const std::string t = Trim(std::get<std::string>(v_));
      // After trimming, true and false match in any letter case, while 1 and 0 must match exactly;
      // "yes" or "2" raise.
      if (SameText(t, "true") || t == "1") return true;
      if (SameText(t, "false") || t == "0") return false;
      TextError(what, std::get<std::string>(v_), "boolean");
    }
    // Doubles are refused here, even though integers and decimals convert.
    case Kind::Double:
    case Kind::Bytes:
    case Kind::DateTime:
      KindError(what, KindName(GetKind()), target);
  }
  KindError(what, KindName(GetKind()), target);
}

// The view points into this Value's own storage, so it is valid only while the Value lives
// unchanged. Other kinds give an empty view.
std::string_view Value::View() const {
  if (const auto* t = std::get_if<std::string>(&v_)) return *t;
  if (const auto* b = std::get_if<Bytes>(&v_)) return b->data;
  return {};
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // Equal date-time serials still differ when one is a Date and the other a DateTime. Decimals
  // compare through Decimal's operator==, so 1.5 equals 1.50.
  if (a.GetKind() == Value::Kind::DateTime && a.datePart_ != b.datePart_) return false;
  return a.v_ == b.v_;
}

}  // namespace zel::driver
