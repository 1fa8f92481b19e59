#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "core/RecycledBuffers.h"

namespace brimlow {
namespace {

// A vector of `size` bytes with exactly that capacity, as a fresh decode makes it.
Bytes exact(size_t size) {
  Bytes bytes(size);
  bytes.shrink_to_fit();
  return bytes;
}

TEST(RecycledBuffers, ReusesAVectorOnlyForASizeItFitsClosely) {
  struct Case {
    const char* name;
    size_t given;
    size_t asked;
    bool reused;
  };
  const Case cases[] = {
      {"the same size", 10000, 10000, true},
      {"smaller, at least half", 10000, 5000, true},
      {"less than half", 10000, 4999, false},
      {"larger than its capacity", 10000, 10001, false},
      {"empty request", 10000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecycledBuffers buffers(1 << 20);
    Bytes given = exact(c.given);
    const uint8_t* memory = given.data();
    buffers.give(std::move(given));
    EXPECT_EQ(buffers.keptBytes(), c.given);
    const Bytes taken = buffers.take(c.asked);
    EXPECT_EQ(taken.size(), c.asked);
    EXPECT_EQ(c.asked != 0 && taken.data() == memory, c.reused);
    EXPECT_EQ(buffers.keptBytes(), c.reused ? 0u : c.given);
  }
}

TEST(RecycledBuffers, AVectorGrownBackKeepsItsSizeExact) {
  // A vector that last held a small blob, taken for a larger one within its capacity.
  RecycledBuffers buffers(1 << 20);
  Bytes given = exact(8000);
  given.resize(4000);
  buffers.give(std::move(given));
  const Bytes taken = buffers.take(7000);
  EXPECT_EQ(taken.size(), 7000u);
  EXPECT_EQ(taken.capacity(), 8000u);
}

TEST(RecycledBuffers, StaysWithinItsBudgetByFreeingTheOldest) {
  RecycledBuffers buffers(25000);
  Bytes first = exact(10000);
  Bytes second = exact(10000);
  Bytes third = exact(10000);
  const uint8_t* secondMemory = second.data();
  const uint8_t* thirdMemory = third.data();
  buffers.give(std::move(first));
  buffers.give(std::move(second));
  buffers.give(std::move(third));
  EXPECT_EQ(buffers.keptBytes(), 20000u);
  // The two that came back last are the ones kept.
  const Bytes a = buffers.take(10000);
  const Bytes b = buffers.take(10000);
  EXPECT_TRUE((a.data() == secondMemory && b.data() == thirdMemory) ||
              (a.data() == thirdMemory && b.data() == secondMemory));
  EXPECT_EQ(buffers.keptBytes(), 0u);

  // One larger than the whole budget is never kept, and frees nothing.
  buffers.give(exact(10000));
  buffers.give(exact(30000));
  EXPECT_EQ(buffers.keptBytes(), 10000u);
}

TEST(RecycledBuffers, SharedBytesComeBackWhenTheLastHolderLetsGo) {
  auto buffers = std::make_shared<RecycledBuffers>(1 << 20);
  Bytes bytes = exact(4096);
  const uint8_t* memory = bytes.data();
  std::shared_ptr<const Bytes> shared = RecycledBuffers::share(buffers, std::move(bytes));
  std::shared_ptr<const Bytes> second = shared;
  shared.reset();
  EXPECT_EQ(buffers->keptBytes(), 0u);
  second.reset();
  EXPECT_EQ(buffers->keptBytes(), 4096u);
  EXPECT_EQ(buffers->take(4096).data(), memory);
}

}  // namespace
}  // namespace brimlow
