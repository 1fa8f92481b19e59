#pragma once
// Where an engine operation meets the libraries that report failures by throwing (the standard
// file-system library, the JSON library, allocation): such an exception is turned into the
// operation's error result there, so none leaves the engine. File-system errors become code 3
// with the path and the system's text, JSON errors code 5, anything else unforeseen code 8.
// Every boundary of the engine says it in these words; only what it names differs.

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/FileIO.h"
#include "core/ResticResult.h"

namespace brimlow {

// What a boundary names in the error it makes of an exception.
struct ExceptionTexts {
  // The operation: "<operation>: file system error" (code 3, with the path and the system's
  // text) and "<operation> failed" (code 8; "out of memory" for a failed allocation).
  std::string_view operation;
  // The whole message of a JSON error (code 5), whose detail is the library's text.
  std::string_view jsonMessage;
  // What the detail of a JSON or an unforeseen error names first ("<subject>: <text>"), when
  // not empty: the document or the pack the operation was about.
  std::string_view subject = {};
};

// The error a boundary with these texts makes of `e`.
ResticError exceptionResult(const std::exception& e, const ExceptionTexts& texts);

// A file-system exception as code 3 with `message`, the path and the system's text: what every
// boundary makes of one, also those that name it in a message of their own.
ResticError fileSystemExceptionError(const std::string& message,
                                     const std::filesystem::filesystem_error& e);

// The error of a read operation on repository documents: JSON errors are "Repository document
// has an invalid field" with `subject` (an id or path) and the library's text as detail.
ResticError exceptionError(const char* operation, const std::string& subject,
                           const std::exception& e);

// Runs `fn` and turns an exception from it into a result, as exceptionResult says.
template <typename T, typename Fn>
ResticResult<T> guardedOperation(const ExceptionTexts& texts, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return exceptionResult(e, texts);
  }
}

// The same with the JSON error's message "<operation>: <jsonWhat>" and no subject.
template <typename T, typename Fn>
ResticResult<T> guardedOperation(const char* operation, const char* jsonWhat, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return exceptionResult(e, {operation, std::string(operation) + ": " + jsonWhat});
  }
}

}  // namespace brimlow
