#pragma once
// The one way text reaches the task service's status line. The worker, the running work item and
// the engine's pack-check threads (up to eight at once) all write through a sink, and
// TaskService::progress copies the line through it, so a reader never sees a line half written.
//
// The line is UTF-8 and holds at most kStatusMessageBytes bytes: a longer text is cut at the
// last whole code point that fits, never inside a multi-byte character.
//
// Thread safety: every member may be called from any thread; the sink serialises on the mutex
// it was given (the service's status lock), so a caller must not already hold that mutex,
// except for the *Locked members, which require it.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace brimlow {

inline constexpr std::size_t kStatusMessageBytes = 255;

// The length of the longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence. Bytes that are not valid UTF-8 count as one character each.
std::size_t utf8CutLength(std::string_view text, std::size_t maxBytes);

class StatusSink {
 public:
  using Buffer = std::array<char, kStatusMessageBytes + 1>;

  // Neither argument is owned; both must outlive the sink.
  StatusSink(std::mutex& lock, Buffer& buffer) : lock_(lock), buffer_(buffer) {}
  StatusSink(const StatusSink&) = delete;
  StatusSink& operator=(const StatusSink&) = delete;

  // Replaces the whole line (an empty text clears it).
  void write(std::string_view text);
  // printf-style convenience: formats into a 256-byte buffer first, then writes it.
  void writef(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A copy of the current line.
  std::string text() const;

  // The same, for a caller that already holds the lock.
  void writeLocked(std::string_view text);
  std::string textLocked() const;

  // Called with every line as stored, right after it is stored and under the lock, so calls
  // never overlap: lets a caller record the lines a job went through. Set it before the sink is
  // shared with other threads.
  void setObserver(std::function<void(std::string_view line)> observer) {
    observer_ = std::move(observer);
  }

 private:
  std::mutex& lock_;
  Buffer& buffer_;
  std::function<void(std::string_view)> observer_;
};

}  // namespace brimlow
