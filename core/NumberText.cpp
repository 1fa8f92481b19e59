/*
 * Reads a leading number with std::from_chars, which ignores the locale, after skipping white
 * space and taking the sign off by hand.
 */
#include "core/NumberText.h"

#include <charconv>
#include <system_error>

namespace brimlow {

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view skipCSpace(std::string_view text) {
  while (!text.empty() && isCSpace(text.front())) text.remove_prefix(1);
  return text;
}

template <typename T>
LeadingNumber<T> leadingNumber(std::string_view text) {
  LeadingNumber<T> out;
  text = skipCSpace(text);
  // from_chars accepts no leading "+", so the sign is removed here and applied after the
  // conversion.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a "-" of its own: a second sign is no number, as for the C library.
  if (text.empty() || text.front() == '+' || text.front() == '-') return out;
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr == text.data()) return out;
  if (ec == std::errc::result_out_of_range) {
    out.status = LeadingNumber<T>::OutOfRange;
  } else if (ec == std::errc()) {
    out.status = LeadingNumber<T>::Value;
    // Only the magnitude was converted, so negating it cannot overflow; "-9223372036854775808"
    // ends as OutOfRange, since its magnitude is one above the largest int64_t.
    out.value = out.negative ? -value : value;
  }
  return out;
}

// The template's body is visible only here, so another T needs its own instantiation line.
template LeadingNumber<int64_t> leadingNumber<int64_t>(std::string_view text);
template LeadingNumber<double> leadingNumber<double>(std::string_view text);

}  // namespace brimlow
