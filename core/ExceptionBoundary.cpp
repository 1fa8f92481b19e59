/*
 * Exceptions are sorted by their dynamic type into error results: file-system errors first, then
 * JSON errors, then a fallback. exceptionResult takes its wording from the caller's texts, while
 * exceptionError has fixed wording for reading repository documents.
 */
#include "core/ExceptionBoundary.h"

namespace brimlow {

ResticError fileSystemExceptionError(const std::string& message,
                                     const std::filesystem::filesystem_error& e) {
  // An exception can carry two paths, as a failed rename does; only the first is reported.
  return makeIoError(message, e.path1(), e.code().value());
}

ResticError exceptionResult(const std::exception& e, const ExceptionTexts& texts) {
  const std::string operation(texts.operation);
  // The separator belongs to the prefix, so an empty subject leaves the bare text without a
  // leading ": ".
  const std::string subject = texts.subject.empty() ? std::string() : std::string(texts.subject) + ": ";
  if (const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return fileSystemExceptionError(operation + ": file system error", *fsError);
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return makeCorruptError(std::string(texts.jsonMessage), subject + e.what());
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return ResticError(InternalError, operation + " failed", subject + "out of memory");
  }
  return ResticError(InternalError, operation + " failed", subject + e.what());
}

ResticError exceptionError(const char* operation, const std::string& subject,
                           const std::exception& e) {
  if (const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return fileSystemExceptionError(std::string(operation) + ": file system error", *fsError);
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return makeCorruptError("Repository document has an invalid field",
                            subject + ": " + e.what());
  }
  // Here the fallback is a corrupt-data error, where exceptionResult gives InternalError.
  return makeCorruptError(std::string(operation) + " failed", subject + ": " + e.what());
}

}  // namespace brimlow
