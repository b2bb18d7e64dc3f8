// Values of the driver layer: conversions between kinds, exact decimals, and the errors for
// NULLs and text that is not what was asked for.

#include <gtest/gtest.h>

#include <limits>

#include "zelkit/data/driver/driver.h"

namespace {

using zel::TDateTime;
using zel::driver::ConversionError;
using zel::driver::Decimal;
using zel::driver::Value;

// Decimal keeps an unscaled integer and the scale as written, so "12.50" becomes 1250 at scale 2,
// and ToString prints exactly that many decimals.
TEST(DecimalTest, ParseAndFormatAreExact) {
  struct Case {
    const char* text;
    int64_t unscaled;
    int scale;
    const char* formatted;
  };
  // A leading "+" and a trailing "." are dropped, and ".5" gains a leading zero.
  const Case cases[] = {
      {"12.50", 1250, 2, "12.50"},
      {"-0.05", -5, 2, "-0.05"},
      {"+3", 3, 0, "3"},
      {".5", 5, 1, "0.5"},
      {"7.", 7, 0, "7"},
      {"99999999999999.9999", 999999999999999999LL, 4, "99999999999999.9999"},
      {"-0.000000000000000001", -1, 18, "-0.000000000000000001"},
  };
  for (const auto& c : cases) {
    const Decimal d = Decimal::Parse(c.text);
    EXPECT_EQ(d.unscaled, c.unscaled) << c.text;
    EXPECT_EQ(d.scale, c.scale) << c.text;
    EXPECT_EQ(d.ToString(), c.formatted) << c.text;
  }
  // Equality compares values, so differing scales still compare equal.
  EXPECT_EQ(Decimal::Parse("12.5"), Decimal::Parse("12.500"));
  EXPECT_FALSE(Decimal::Parse("12.5") == Decimal::Parse("12.05"));
  EXPECT_DOUBLE_EQ(Decimal::Parse("0.1").ToDouble(), 0.1);
  // Rejected: empty text, a sign or point alone, an exponent, two points, a leading blank,
  // letters, and 19 digits.
  for (const char* bad : {"", "-", ".", "1e5", "1.2.3", " 1", "abc", "1234567890123456789"}) {
    EXPECT_THROW(Decimal::Parse(bad), ConversionError) << bad;
  }
}

TEST(ValueTest, TextFormsOfEveryKind) {
  const TDateTime stamp = TDateTime::FromParts(2024, 3, 5, 14, 7, 9, 250);
  struct Case {
    Value value;
    const char* text;
  };
  // AsString gives "" for NULL, drops a decimal's trailing zeros, writes dates as month/day/year,
  // times without milliseconds, a date-time with no time part as the date alone, and booleans as
  // True or False.
  const Case cases[] = {
      {Value(), ""},
      {Value::FromInt64(-42), "-42"},
      {Value::FromDouble(0.1), "0.1"},
      {Value::FromDecimal(Decimal::Parse("12.50")), "12.5"},
      {Value::FromDecimal(Decimal::Parse("3.00")), "3"},
      {Value::FromDecimal(Decimal::Parse("-0.00")), "0"},
      {Value::FromText("Grüße"), "Grüße"},
      {Value::FromDate(stamp), "03/05/2024"},
      {Value::FromTime(stamp), "14:07:09"},
      {Value::FromDateTime(stamp), "03/05/2024 14:07:09"},
      {Value::FromDateTime(stamp.DatePart()), "03/05/2024"},
      {Value::FromBool(true), "True"},
      {Value::FromBool(false), "False"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.AsString(), c.text);
}

// Blanks around integer text are accepted, halves round away from zero (2.5 to 3, -7.50 to -8),
// and AsInteger rejects 5000000000, which AsInt64 still returns.
TEST(ValueTest, NumbersConvertWithRoundingAndRangeChecks) {
  EXPECT_EQ(Value::FromText(" 17 ").AsInteger(), 17);
  EXPECT_EQ(Value::FromText("+5").AsInt64(), 5);
  EXPECT_EQ(Value::FromDouble(2.5).AsInteger(), 3);
  EXPECT_EQ(Value::FromDouble(-2.5).AsInteger(), -3);
  EXPECT_EQ(Value::FromDecimal(Decimal::Parse("-7.50")).AsInteger(), -8);
  EXPECT_EQ(Value::FromDecimal(Decimal::Parse("7.49")).AsInteger(), 7);
  EXPECT_EQ(Value::FromBool(true).AsInteger(), 1);
  EXPECT_EQ(Value::FromInt64(5000000000LL).AsInt64(), 5000000000LL);
  EXPECT_THROW(Value::FromInt64(5000000000LL).AsInteger(), ConversionError);
  EXPECT_THROW(Value::FromDouble(1e30).AsInt64(), ConversionError);
  EXPECT_THROW(Value::FromText("12abc").AsInteger(), ConversionError);
  EXPECT_THROW(Value::FromText("").AsInteger(), ConversionError);
  EXPECT_DOUBLE_EQ(Value::FromText("1.25").AsFloat(), 1.25);
  EXPECT_DOUBLE_EQ(Value::FromDecimal(Decimal::Parse("0.3")).AsFloat(), 0.3);
  EXPECT_EQ(Value::FromText("12.30").AsDecimal(), Decimal::Parse("12.3"));
  // The double 0.1 becomes the shortest decimal text, not its binary expansion.
  EXPECT_EQ(Value::FromDouble(0.1).AsDecimal().ToString(), "0.1");
  EXPECT_THROW(Value::FromBytes("x").AsFloat(), ConversionError);
}

// ISO text with a space or a T, month/day/year text and a date alone are all accepted, and a
// double is read as the TDateTime's own value; an impossible day such as February 30 raises.
TEST(ValueTest, DatesAndBooleansConvert) {
  const TDateTime expected = TDateTime::FromParts(2023, 12, 31, 23, 59, 58, 120);
  EXPECT_EQ(Value::FromText("2023-12-31 23:59:58.120").AsDateTime(), expected);
  EXPECT_EQ(Value::FromText("2023-12-31T23:59:58.12").AsDateTime(), expected);
  EXPECT_EQ(Value::FromText("12/31/2023 23:59:58.120").AsDateTime(), expected);
  EXPECT_EQ(Value::FromText("2023-12-31").AsDateTime(), expected.DatePart());
  EXPECT_EQ(Value::FromDouble(expected.Value()).AsDateTime(), expected);
  EXPECT_THROW(Value::FromText("2023-02-30").AsDateTime(), ConversionError);
  EXPECT_THROW(Value::FromText("tomorrow").AsDateTime(), ConversionError);
  // A date value read as a date-time has no time part; a time value has only its time.
  EXPECT_EQ(Value::FromDate(expected).AsDateTime(), expected.DatePart());
  EXPECT_EQ(Value::FromTime(expected).AsDateTime(), expected.TimePart());
  // Text booleans accept TRUE and 0 but not "yes"; any nonzero integer, -1 included, is true.
  EXPECT_TRUE(Value::FromText("TRUE").AsBoolean());
  EXPECT_FALSE(Value::FromText("0").AsBoolean());
  EXPECT_TRUE(Value::FromInt64(-1).AsBoolean());
  EXPECT_THROW(Value::FromText("yes").AsBoolean(), ConversionError);
}

// Reading NULL as text yields an empty string, while every other As* call raises; the optional
// field name appears in the message.
TEST(ValueTest, NullReadAsAnythingButTextRaisesNamingTheField) {
  const Value null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.AsString("PATNO"), "");
  try {
    null.AsInteger("PATNO");
    FAIL() << "NULL read as an integer";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "Field 'PATNO' is NULL and cannot be read as an integer");
  }
  EXPECT_THROW(null.AsInt64(), ConversionError);
  EXPECT_THROW(null.AsFloat(), ConversionError);
  EXPECT_THROW(null.AsDecimal(), ConversionError);
  EXPECT_THROW(null.AsDateTime("SENT_DATE"), ConversionError);
  EXPECT_THROW(null.AsBoolean(), ConversionError);
  try {
    Value::FromText("abc").AsInteger("AGE");
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value (field 'AGE')");
  }
}

// Equality requires the same kind: an integer never equals a decimal, text never equals bytes, and
// a date never equals a date-time with the same serial; View returns the text only for text
// values.
TEST(ValueTest, EqualityComparesKindAndValue) {
  EXPECT_EQ(Value::FromDecimal(Decimal::Parse("1.50")), Value::FromDecimal(Decimal::Parse("1.5")));
  EXPECT_FALSE(Value::FromInt64(1) == Value::FromDecimal(Decimal::Parse("1")));
  EXPECT_FALSE(Value::FromText("a") == Value::FromBytes("a"));
  EXPECT_FALSE(Value::FromDate(TDateTime(5)) == Value::FromDateTime(TDateTime(5)));
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value::FromText("a").View(), "a");
  EXPECT_EQ(Value::FromInt64(1).View(), "");
}

}  // namespace
