/*
 * Fixes the code, message and detail that guardedOperation makes of an exception thrown inside it.
 * The first test sends a table of throwing functions through the form that takes ExceptionTexts;
 * the second covers the form that takes the operation and the JSON message as two strings.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/ExceptionBoundary.h"

namespace brimlow {
namespace {

// Throws what the JSON library throws for a document that ends early.
void parseBroken() {
  const nlohmann::json parsed = nlohmann::json::parse("{");
  (void)parsed;
}

// What every engine boundary makes of each kind of exception, with and without a subject: the
// file-system error keeps its path and the system's text, the others name the subject first.
TEST(ExceptionBoundary, EachKindOfExceptionBecomesItsResult) {
  const std::filesystem::filesystem_error fsError(
      "stat", std::filesystem::path("/src/a"), std::make_error_code(std::errc::permission_denied));
  std::string jsonText;
  // The expected text is fetched from the library by causing the same failure, so its wording is
  // not written down here.
  try {
    parseBroken();
  } catch (const nlohmann::json::exception& e) {
    jsonText = e.what();
  }
  const std::bad_alloc noMemory;
  const std::runtime_error other("odd");

  struct Case {
    const char* name;
    std::function<ResticError(const ExceptionTexts&)> make;
    std::string subject;
    int32_t code;
    std::string message;
    std::string detail;
  };
  // Turns a throwing callable into a function that runs it inside guardedOperation and hands back
  // the error alone. The callable is copied into the returned function because the parameter is
  // gone by the time the table is run.
  const auto thrown = [](auto&& raise) {
    return [raise](const ExceptionTexts& texts) {
      return guardedOperation<int>(texts, [&]() -> ResticResult<int> {
               raise();
               return 0;
             }).error;
    };
  };
  // With the subject "pack" the file-system row expects the same detail as without one, since the
  // path already says what failed; the other kinds get "pack: " in front.
  const Case cases[] = {
      {"file system", thrown([&] { throw fsError; }), "", IoError, "op: file system error",
       "/src/a: " + platform::errnoText(EACCES)},
      {"file system, subject not named", thrown([&] { throw fsError; }), "pack", IoError,
       "op: file system error", "/src/a: " + platform::errnoText(EACCES)},
      {"json", thrown([] { parseBroken(); }), "", CorruptData, "Bad document",
       jsonText},
      {"json with subject", thrown([] { parseBroken(); }), "pack", CorruptData,
       "Bad document", "pack: " + jsonText},
      {"allocation", thrown([&] { throw noMemory; }), "", InternalError, "op failed",
       "out of memory"},
      {"allocation with subject", thrown([&] { throw noMemory; }), "pack", InternalError,
       "op failed", "pack: out of memory"},
      {"anything else", thrown([&] { throw other; }), "pack", InternalError, "op failed",
       "pack: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResticError error = c.make(ExceptionTexts{"op", "Bad document", c.subject});
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.detail, c.detail);
  }
}

TEST(ExceptionBoundary, ShortFormNamesTheOperationInTheJsonMessage) {
  // The lambda throws before its return, which serves to give it the result type guardedOperation
  // expects.
  const ResticResult<int> result = guardedOperation<int>("saveTree", "invalid JSON", [] {
    parseBroken();
    return ResticResult<int>(1);
  });
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.error.code, CorruptData);
  EXPECT_EQ(result.error.message, "saveTree: invalid JSON");
}

}  // namespace
}  // namespace brimlow
