#include "service/StatusSink.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace brimlow {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, or 1 for a byte that cannot start one.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

std::size_t utf8CutLength(std::string_view text, std::size_t maxBytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = sequenceLength(static_cast<unsigned char>(text[pos]));
    // A truncated or malformed sequence counts byte by byte, so it is never dropped whole.
    for (std::size_t i = 1; i < len; ++i) {
      if (pos + i >= text.size() || (static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    if (pos + len > maxBytes) break;
    pos += len;
  }
  return pos;
}

void StatusSink::write(std::string_view text) {
  std::lock_guard<std::mutex> guard(lock_);
  writeLocked(text);
}

void StatusSink::writef(const char* format, ...) {
  char line[kStatusMessageBytes + 1 + 4];  // room for a character cut by vsnprintf
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  write(std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(n, sizeof line - 1)));
}

std::string StatusSink::text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return textLocked();
}

void StatusSink::writeLocked(std::string_view text) {
  const std::size_t n = utf8CutLength(text, kStatusMessageBytes);
  std::memcpy(buffer_.data(), text.data(), n);
  std::memset(buffer_.data() + n, 0, buffer_.size() - n);
  if (observer_) observer_(std::string_view(buffer_.data(), n));
}

std::string StatusSink::textLocked() const { return std::string(buffer_.data()); }

}  // namespace brimlow
