#pragma once
// Where an engine operation meets the libraries that report failures by throwing (the standard
// file-system library, the JSON library, allocation): such an exception is turned into the
// operation's error result there, so none leaves the engine. File-system errors become code 3
// with the path and the system's text, JSON errors code 5.

#include <exception>
#include <filesystem>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "core/FileIO.h"
#include "core/ResticResult.h"

namespace brimlow {

// The error of a read operation on repository documents: JSON errors are "Repository document
// has an invalid field" with `subject` (an id or path) and the library's text as detail.
ResticError exceptionError(const char* operation, const std::string& subject,
                           const std::exception& e);

// Runs `fn` and turns an exception from it into a result: JSON errors are code 5 with the
// message "<operation>: <jsonWhat>", anything else unforeseen code 8 "<operation> failed".
template <typename T, typename Fn>
ResticResult<T> guardedOperation(const char* operation, const char* jsonWhat, Fn&& fn) {
  try {
    return fn();
  } catch (const std::filesystem::filesystem_error& e) {
    return makeIoError(std::string(operation) + ": file system error", e.path1(),
                       e.code().value());
  } catch (const nlohmann::json::exception& e) {
    return makeCorruptError(std::string(operation) + ": " + jsonWhat, e.what());
  } catch (const std::bad_alloc&) {
    return ResticError(InternalError, std::string(operation) + " failed", "out of memory");
  } catch (const std::exception& e) {
    return ResticError(InternalError, std::string(operation) + " failed", e.what());
  }
}

}  // namespace brimlow
