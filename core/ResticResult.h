#pragma once
// The outcome of every engine operation: a value, or an error record saying what went wrong.
// Success is tested with `ok` alone; a successful result still carries the default error whose
// code is InternalError (8), so the code is read only after `ok` was found false.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/FileError.h"

namespace brimlow {

enum ResticErrorCode : int32_t {
  KeyGenerationFailed = 0,
  InvalidArgument = 1,
  MissingCredential = 2,
  IoError = 3,
  Locked = 4,
  CorruptData = 5,
  // 6 is reserved and never produced.
  Cancelled = 7,
  InternalError = 8,
};

// What a failure was, for the callers that act on it rather than on the code alone; set where
// the error is made, so that nobody has to recognise an error by its message.
enum class ErrorCategory : uint8_t {
  None,            // nothing a caller tells apart
  OpenFailed,      // a file could not be opened at all (as opposed to failing while read)
  Unauthentic,     // a MAC did not verify: another key, or altered bytes
  BlobNotIndexed,  // a blob that a snapshot references is missing from the index
  NoSpace,         // a write found no room (the disk or the user's quota is full)
  Incomplete,      // the operation did the rest of its work but left entries out
};

struct ResticError {
  int32_t code = InternalError;
  std::string message;
  std::string detail;
  // For an error of a file call: what the failure was (NotFound when the file is not there);
  // None for every other error.
  platform::FileErrorKind cause = platform::FileErrorKind::None;
  ErrorCategory category = ErrorCategory::None;

  ResticError() = default;
  ResticError(int32_t c, std::string m, std::string d)
      : code(c), message(std::move(m)), detail(std::move(d)) {}
  ResticError(int32_t c, const char* m, const char* d)
      : code(c), message(m ? m : ""), detail(d ? d : "") {}

  bool notFound() const { return cause == platform::FileErrorKind::NotFound; }
  bool openFailed() const { return category == ErrorCategory::OpenFailed; }
  bool unauthentic() const { return category == ErrorCategory::Unauthentic; }
  bool blobNotIndexed() const { return category == ErrorCategory::BlobNotIndexed; }
  bool noSpace() const { return category == ErrorCategory::NoSpace; }
  bool incomplete() const { return category == ErrorCategory::Incomplete; }
};

// Shortcuts of the decoding code: corrupt, undecodable or unauthentic data.
inline ResticError makeCorruptError(std::string message, std::string detail = {}) {
  return ResticError(CorruptData, std::move(message), std::move(detail));
}
// `error` with its category set.
inline ResticError withCategory(ResticError error, ErrorCategory category) {
  error.category = category;
  return error;
}

template <typename T>
struct ResticResult {
  T value{};
  ResticError error;
  bool ok = false;

  ResticResult() = default;
  ResticResult(ResticError e) : error(std::move(e)), ok(false) {}  // NOLINT: implicit by design
  ResticResult(T v) : value(std::move(v)), ok(true) {}             // NOLINT: implicit by design
  // A value type that cannot be built implicitly from its argument gets a helper.
  static ResticResult success(T v) { return ResticResult(std::move(v)); }
};

template <>
struct ResticResult<void> {
  ResticError error;
  bool ok = false;

  ResticResult() = default;
  ResticResult(ResticError e) : error(std::move(e)), ok(false) {}  // NOLINT: implicit by design
  static ResticResult success() {
    ResticResult r;
    r.ok = true;
    return r;
  }
};

using VoidResult = ResticResult<void>;

// Passes a failure on unchanged into a result of another value type.
template <typename T, typename U>
ResticResult<T> forwardError(const ResticResult<U>& failed) {
  return ResticResult<T>(failed.error);
}

}  // namespace brimlow
