#pragma once
// Numbers read from text the way the C library's conversions (strtoll, strtod) read them in the
// "C" locale, whatever locale the process runs in: Qt sets the user's locale at start-up, and
// under a German one strtod would stop at the "." of "1.5". Repository documents and option
// texts are written by programs that know no locale, so they are read without one.
//
// Free functions without state: safe from any thread.

#include <cstdint>
#include <string_view>

namespace brimlow {

// The white space of the "C" locale: space, \t, \n, \v, \f, \r.
bool isCSpace(char c);
// `text` without its leading C white space.
std::string_view skipCSpace(std::string_view text);

// What leadingNumber found.
template <typename T>
struct LeadingNumber {
  enum Status { None, Value, OutOfRange } status = None;
  bool negative = false;  // a "-" came before the digits
  T value{};              // with Value: the number, its sign applied
};

// The number at the start of `text`: C white space skipped, one optional sign, then the longest
// prefix std::from_chars reads (decimal digits for int64_t; for double a decimal number with an
// optional fraction and exponent, "inf" or "nan"); anything after it is ignored. None when no
// number starts there (a second sign included); OutOfRange when its magnitude does not fit T.
// Defined for int64_t and double.
template <typename T>
LeadingNumber<T> leadingNumber(std::string_view text);

}  // namespace brimlow
