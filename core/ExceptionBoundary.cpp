#include "core/ExceptionBoundary.h"

namespace brimlow {

ResticError exceptionError(const char* operation, const std::string& subject,
                           const std::exception& e) {
  if (const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return makeIoError(std::string(operation) + ": file system error", fsError->path1(),
                       fsError->code().value());
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return makeCorruptError("Repository document has an invalid field",
                            subject + ": " + e.what());
  }
  return makeCorruptError(std::string(operation) + " failed", subject + ": " + e.what());
}

}  // namespace brimlow
