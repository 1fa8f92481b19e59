/*
 * Checks the parser that reads a number from the start of a text and ignores what follows it. A
 * result carries a status of Value, None or OutOfRange, and the number is compared only for Value.
 * The decimal rows sit in one function that runs under two locales, because the result must not
 * depend on the decimal separator. The locale belongs to the whole process, so the test that
 * changes it also puts it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/NumberText.h"

namespace brimlow {
namespace {

using Int = LeadingNumber<int64_t>;
using Real = LeadingNumber<double>;

TEST(NumberText, IntegersAsTheCLibraryReadsThem) {
  struct Case {
    const char* text;
    Int::Status status;
    int64_t value;
    bool negative;
  };
  const Case cases[] = {
      {"2", Int::Value, 2, false},
      {" \t\n\v\f\r+1 trailing", Int::Value, 1, false},
      {"-5", Int::Value, -5, true},
      {"007x", Int::Value, 7, false},
      {"", Int::None, 0, false},
      {"   ", Int::None, 0, false},
      {"abc", Int::None, 0, false},
      {"--5", Int::None, 0, true},
      {"+-5", Int::None, 0, false},
      {"-+5", Int::None, 0, true},
      {"+ 5", Int::None, 0, false},
      {"\xa0" "5", Int::None, 0, false},  // no-break space is no C white space
      {"9223372036854775807", Int::Value, INT64_MAX, false},
      {"9223372036854775808", Int::OutOfRange, 0, false},
      {"-99999999999999999999", Int::OutOfRange, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const Int got = leadingNumber<int64_t>(c.text);
    EXPECT_EQ(got.status, c.status);
    // The sign is checked even when no number was read. The first sign character decides: "--5"
    // and "-+5" count as negative, "+-5" does not.
    EXPECT_EQ(got.negative, c.negative);
    if (c.status == Int::Value) {
      EXPECT_EQ(got.value, c.value);
    }
  }
}

// Reads every row of the decimal table; run once in the "C" locale and once, where the machine
// has one, in a locale whose decimal separator is a comma.
void expectDecimalTable() {
  struct Case {
    const char* text;
    Real::Status status;
    double value;
  };
  // Hexadecimal is not read: "0x10" gives the 0 and stops at the x.
  const Case cases[] = {
      {"5", Real::Value, 5.0},
      {"1.5", Real::Value, 1.5},
      {" +2.5e1%", Real::Value, 25.0},
      {"-0.25", Real::Value, -0.25},
      {".5", Real::Value, 0.5},
      {"1,5", Real::Value, 1.0},  // the comma ends the number whatever the locale
      {"0x10", Real::Value, 0.0},
      {"", Real::None, 0.0},
      {"%", Real::None, 0.0},
      {"--1", Real::None, 0.0},
      {"1e999", Real::OutOfRange, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const Real got = leadingNumber<double>(c.text);
    EXPECT_EQ(got.status, c.status);
    if (c.status == Real::Value) {
      EXPECT_EQ(got.value, c.value);
    }
  }
  // NaN is not equal to itself, so it cannot be a table row compared with EXPECT_EQ.
  const Real nan = leadingNumber<double>("nan");
  EXPECT_EQ(nan.status, Real::Value);
  EXPECT_TRUE(std::isnan(nan.value));
  EXPECT_EQ(leadingNumber<double>("-inf").value, -INFINITY);
}

TEST(NumberText, DecimalsAsTheCLibraryReadsThemInTheCLocale) { expectDecimalTable(); }

TEST(NumberText, DecimalsDoNotFollowTheProcessLocale) {
  // The name is copied because a later setlocale call may overwrite the string that this one
  // returns.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* german = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    // A failed setlocale returns null and changes nothing, so the skip below has no locale to
    // restore.
    if ((german = std::setlocale(LC_ALL, name)) != nullptr) break;
  }
  if (german == nullptr) GTEST_SKIP() << "no de_DE locale on this machine";
  // The table uses only EXPECT checks, so a failing row still returns here and the locale is
  // restored.
  expectDecimalTable();
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace brimlow
