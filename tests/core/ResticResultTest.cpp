/*
 * Checks both halves of a result object: what the error holds on success, what the value holds on
 * failure, and that an error crossing result types keeps its code, message and detail.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {
namespace {

TEST(ResticResult, SuccessCarriesDefaultErrorOfCodeEight) {
  ResticResult<int> r(42);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 42);
  EXPECT_EQ(r.error.code, InternalError);
  EXPECT_TRUE(r.error.message.empty());
  EXPECT_TRUE(r.error.detail.empty());

  VoidResult v = VoidResult::success();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.error.code, 8);
  // A default-constructed VoidResult counts as failed, so success has to be stated through
  // success().
  EXPECT_FALSE(VoidResult().ok);
}

TEST(ResticResult, FailureHoldsDefaultValueOfEveryType) {
  ResticError e(CorruptData, "bad", "x=1");
  EXPECT_TRUE(ResticResult<nlohmann::json>(e).value.is_null());
  EXPECT_TRUE(ResticResult<Bytes>(e).value.empty());
  EXPECT_EQ(ResticResult<std::shared_ptr<const Bytes>>(e).value, nullptr);
  EXPECT_EQ(ResticResult<int32_t>(e).value, 0);
  EXPECT_EQ(ResticResult<uint64_t>(e).value, 0u);
  EXPECT_FALSE(ResticResult<bool>(e).ok);
}

TEST(ResticResult, ErrorPassesThroughCallersOfOtherTypesUnchanged) {
  auto inner = []() -> ResticResult<Bytes> { return makeCorruptError("Decoded blob hash mismatch", "id=ab"); };
  auto middle = [&]() -> ResticResult<nlohmann::json> {
    auto r = inner();
    // Bytes and json results are different types, so r cannot be returned as it stands;
    // forwardError carries its error into the caller's type.
    if (!r.ok) return forwardError<nlohmann::json>(r);
    return nlohmann::json::object();
  };
  auto outer = [&]() -> VoidResult {
    auto r = middle();
    // Returning the bare ResticError is enough here, as it converts to a failed VoidResult.
    if (!r.ok) return r.error;
    return VoidResult::success();
  };
  VoidResult r = outer();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, CorruptData);
  EXPECT_EQ(r.error.message, "Decoded blob hash mismatch");
  EXPECT_EQ(r.error.detail, "id=ab");
}

TEST(ResticError, ConstructorsKeepTheirTexts) {
  ResticError d;
  EXPECT_EQ(d.code, 8);
  EXPECT_EQ(d.message, "");
  // The cast types the null as const char*. The constructor must turn it into an empty detail
  // itself, because building a std::string from a null pointer is undefined.
  ResticError lit(IoError, "Unable to open file", static_cast<const char*>(nullptr));
  EXPECT_EQ(lit.detail, "");
  ResticError corrupt = makeCorruptError("Encrypted blob too small");
  EXPECT_EQ(corrupt.code, 5);
  EXPECT_EQ(corrupt.detail, "");
}

}  // namespace
}  // namespace brimlow
