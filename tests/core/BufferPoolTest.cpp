#include "core/BufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/HugePages.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;

// Two sizes: 4 KiB (three, one more in reserve) and 64 KiB (one, one more in reserve).
BufferPool smallPool() { return BufferPool({{65536, 1, 1}, {4096, 3, 1}}); }

// Waits (with a deadline, never a fixed sleep) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// However requests are made, no size hands out more than its count (ordinary) or its count and
// reserve (urgent); a request gets the smallest size that holds it; the limit is the sum.
TEST(BufferPoolTest, HandsOutNoMoreThanEachSizeAllows) {
  struct Case {
    const char* what;
    size_t size;
    bool urgent;
    size_t granted;      // buffers handed out before the first refusal
    uint64_t capacity;   // of each
  };
  const Case cases[] = {
      {"small, ordinary", 100, false, 3, 4096},
      {"small, urgent", 4096, true, 4, 4096},
      {"large, ordinary", 4097, false, 1, 65536},
      {"large, urgent", 65536, true, 2, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferPool pool = smallPool();
    EXPECT_EQ(pool.limit(), 4 * 4096 + 2 * 65536u);
    std::vector<PooledBuffer> held;
    for (;;) {
      PooledBuffer buffer = pool.tryAcquire(c.size, c.urgent);
      if (!buffer) break;
      EXPECT_GE(buffer.bytes().capacity(), c.size);
      held.push_back(std::move(buffer));
      ASSERT_LE(held.size(), 10u);
    }
    EXPECT_EQ(held.size(), c.granted);
    EXPECT_EQ(pool.stats().inUse, c.granted * c.capacity);
    held.clear();
    EXPECT_EQ(pool.stats().inUse, 0u);
  }
}

// Buffers come back to the pool and serve the next requests: a steady run allocates only the
// buffers it needs at once, whatever the sizes asked for within one size.
TEST(BufferPoolTest, ReusesBuffersInsteadOfAllocating) {
  BufferPool pool = smallPool();
  for (int round = 0; round < 50; ++round) {
    PooledBuffer a = pool.acquire(100 + round);
    PooledBuffer b = pool.acquire(4000);
    PooledBuffer c = pool.acquire(30000 + round);
    a.bytes().assign(50, 'a');
    c.bytes().resize(30000);
  }
  EXPECT_EQ(pool.stats().allocations, 3u);
  EXPECT_EQ(pool.stats().peakInUse, 2 * 4096 + 65536u);
  // A buffer grown past its size is not kept: the pool would count it wrong.
  {
    std::vector<PooledBuffer> three;
    for (int i = 0; i < 3; ++i) three.push_back(pool.acquire(100));
    EXPECT_EQ(pool.stats().allocations, 4u);  // two of them were free
    three[0].bytes().resize(100000);
  }
  std::vector<PooledBuffer> again;
  for (int i = 0; i < 3; ++i) again.push_back(pool.acquire(100));
  EXPECT_EQ(pool.stats().allocations, 5u);
}

// A producer that finds its size used up waits, and goes on as soon as a buffer comes back; a
// waiter that becomes urgent (the state its predicate reads changes, and the pool is told) takes
// the reserve; a cancelled or closed wait ends with an empty buffer.
TEST(BufferPoolTest, WaitingProducersResumeWhenTheirTurnComes) {
  BufferPool pool = smallPool();
  PooledBuffer first = pool.acquire(60000);
  ASSERT_TRUE(first);

  std::atomic<bool> resumed{false};
  std::thread producer([&] {
    PooledBuffer next = pool.acquire(60000);
    resumed = static_cast<bool>(next);
  });
  ASSERT_TRUE(eventually([&] { return pool.stats().waits == 1; }));
  EXPECT_FALSE(resumed.load());
  first.reset();
  producer.join();
  EXPECT_TRUE(resumed.load());

  PooledBuffer holding = pool.acquire(60000);
  std::atomic<bool> urgent{false};
  std::atomic<bool> gotReserve{false};
  std::thread waiter([&] {
    PooledBuffer next = pool.acquire(60000, [&] { return urgent.load(); });
    gotReserve = static_cast<bool>(next);
  });
  ASSERT_TRUE(eventually([&] { return pool.stats().waits == 2; }));
  urgent = true;
  pool.notifyWaiters();
  waiter.join();
  EXPECT_TRUE(gotReserve.load());

  std::atomic<bool> cancelled{false};
  std::atomic<int> emptyEnds{0};
  std::vector<std::thread> stuck;
  stuck.emplace_back([&] {
    if (!pool.acquire(60000, {}, [&] { return cancelled.load(); })) ++emptyEnds;
  });
  stuck.emplace_back([&] {
    std::vector<PooledBuffer> kept;
    for (int i = 0; i < 3; ++i) kept.push_back(pool.acquire(100));
    // The fourth waits until the pool is closed.
    if (!pool.acquire(100)) ++emptyEnds;
  });
  ASSERT_TRUE(eventually([&] { return pool.stats().waits == 4; }));
  cancelled = true;
  pool.notifyWaiters();
  ASSERT_TRUE(eventually([&] { return emptyEnds.load() == 1; }));
  pool.close();
  for (std::thread& t : stuck) t.join();
  EXPECT_EQ(emptyEnds.load(), 2);
  EXPECT_FALSE(pool.acquire(100));
}

// A return wakes the requests it can serve: a waiter of one size goes on when its size comes
// back, whatever other sizes came back before.
TEST(BufferPoolTest, AReturnWakesTheRequestsItCanServe) {
  BufferPool pool = smallPool();
  PooledBuffer large = pool.acquire(60000);
  PooledBuffer small = pool.acquire(100);
  std::atomic<bool> resumed{false};
  std::thread waiter([&] { resumed = static_cast<bool>(pool.acquire(60000)); });
  ASSERT_TRUE(eventually([&] { return pool.hasWaiters(); }));
  small.reset();
  EXPECT_TRUE(pool.hasWaiters());
  large.reset();
  waiter.join();
  EXPECT_TRUE(resumed.load());
  EXPECT_FALSE(pool.hasWaiters());
}

// A request about to wait first asks whoever holds buffers only until they are pushed on (bytes
// queued for a write) to do it now, and takes what that gives back without waiting for another
// thread: a holder that never looks for waiters cannot leave it stuck.
TEST(BufferPoolTest, AStarvedRequestHasTheQueuedBuffersPushedOn) {
  BufferPool pool = smallPool();
  std::vector<PooledBuffer> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.acquire(100));
  int pushes = 0;
  pool.setStarvedHook([&] {
    ++pushes;
    queued.clear();
  });
  PooledBuffer got = pool.acquire(100);
  EXPECT_TRUE(got);
  EXPECT_EQ(pushes, 1);
  EXPECT_FALSE(pool.hasWaiters());
  EXPECT_EQ(pool.stats().inUse, 4096u);
}

// Idle buffers can be let go without giving up the budget: held ones are untouched, and later
// requests are served from fresh buffers up to the same counts.
TEST(BufferPoolTest, ReleasingIdleBuffersKeepsTheBudget) {
  BufferPool pool = smallPool();
  PooledBuffer held = pool.acquire(100);
  { PooledBuffer idle = pool.acquire(100); }
  pool.releaseIdle();
  EXPECT_EQ(pool.stats().inUse, 4096u);
  std::vector<PooledBuffer> again;
  for (int i = 0; i < 2; ++i) again.push_back(pool.acquire(100));
  EXPECT_EQ(pool.stats().allocations, 4u);  // the one let go is allocated again
  EXPECT_FALSE(pool.tryAcquire(100));
  EXPECT_TRUE(pool.tryAcquire(100, true));
}

// A request larger than every size is given memory of its own at once, never a wait: not while
// the asking thread holds every buffer of the largest size (the stored form of the tree whose
// plaintext it asks for), not beside another such request, and not after close either is it
// left waiting. Its memory is not kept.
TEST(BufferPoolTest, ARequestLargerThanEverySizeIsServedAtOnce) {
  struct Case {
    const char* what;
    size_t largestHeld;  // 64 KiB buffers the asking thread holds (ordinary and reserve)
    bool urgent;
  };
  const Case cases[] = {
      {"nothing held", 0, false},
      {"the largest size held by the asker", 1, false},
      {"the largest size and its reserve held by the asker", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferPool pool = smallPool();
    std::vector<PooledBuffer> held;
    for (size_t i = 0; i < c.largestHeld; ++i) held.push_back(pool.tryAcquire(65536, true));
    PooledBuffer huge = pool.acquire(200000, [&] { return c.urgent; });
    ASSERT_TRUE(huge);
    EXPECT_GE(huge.bytes().capacity(), 200000u);
    PooledBuffer second = pool.acquire(300000);
    ASSERT_TRUE(second);
    EXPECT_EQ(pool.stats().inUse, c.largestHeld * 65536 + 500000u);
    EXPECT_EQ(pool.stats().waits, 0u);
  }
  BufferPool pool = smallPool();
  { PooledBuffer huge = pool.acquire(200000); }
  EXPECT_EQ(pool.stats().inUse, 0u);
  pool.close();
  EXPECT_FALSE(pool.acquire(200000));
}

// A size configured to hand out nothing serves no request: its requests go to the next size
// up, or above the largest get memory of their own, instead of waiting for ever.
TEST(BufferPoolTest, ASizeThatHandsOutNothingLeavesNoRequestWaiting) {
  BufferPool withLarger({{4096, 0, 0}, {65536, 1, 0}});
  PooledBuffer fromLarger = withLarger.acquire(100);
  ASSERT_TRUE(fromLarger);
  EXPECT_EQ(withLarger.stats().inUse, 65536u);
  EXPECT_EQ(withLarger.largestCapacity(), 65536u);

  BufferPool nothing({{4096, 0, 0}});
  PooledBuffer own = nothing.acquire(100);
  ASSERT_TRUE(own);
  EXPECT_EQ(nothing.stats().waits, 0u);
}

// The bytes of a large request count against the budget: while they are out, an ordinary
// request waits for them once the budget has no room for it (even though its size has buffers
// left), goes on when they come back, and an urgent one still gets its reserve meanwhile.
TEST(BufferPoolTest, ALargeRequestCountsAgainstTheBudget) {
  BufferPool pool = smallPool();  // limit 4 * 4 KiB + 2 * 64 KiB = 147456
  PooledBuffer small = pool.acquire(100);
  PooledBuffer huge = pool.acquire(144000);
  // 4096 + 144000 is near the limit; another 4 KiB passes it, even once the first is back.
  EXPECT_FALSE(pool.tryAcquire(100));
  EXPECT_FALSE(pool.tryAcquire(60000));
  PooledBuffer urgent = pool.tryAcquire(100, true);
  EXPECT_TRUE(urgent);
  urgent.reset();

  std::atomic<int> served{0};
  std::vector<std::thread> waiting;
  waiting.emplace_back([&] { served += static_cast<bool>(pool.acquire(100)); });
  waiting.emplace_back([&] { served += static_cast<bool>(pool.acquire(60000)); });
  ASSERT_TRUE(eventually([&] { return pool.stats().waits == 2; }));
  // A small buffer coming back makes no room for either while the large bytes are out.
  small.reset();
  EXPECT_EQ(served.load(), 0);
  EXPECT_TRUE(pool.hasWaiters());
  huge.reset();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(served.load(), 2);
  // Beyond the limit by the urgent buffer only, which the reserve was counted in.
  EXPECT_EQ(pool.stats().peakInUse, 4096 + 144000 + 4096u);
}


// A size whose leading bytes are backed by huge pages hands out buffers that start on a
// huge-page boundary (the system may still give ordinary pages) and work as any other, filled
// to the last byte and reused; a size without them, and the thread's other allocations, are
// left to the allocator as before.
TEST(BufferPoolTest, BuffersOnHugePagesWorkAsOthers) {
  BufferPool pool({{kHugePageSize, 2, 0, kHugePageSize}, {3 * kHugePageSize, 1, 0, 0}});
  PooledBuffer huge = pool.acquire(kHugePageSize);
  ASSERT_TRUE(huge);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(reinterpret_cast<uintptr_t>(huge.data()) % kHugePageSize, 0u);
#endif
  huge.bytes().assign(kHugePageSize, 0xA5);
  EXPECT_EQ(huge.bytes().front(), 0xA5);
  EXPECT_EQ(huge.bytes().back(), 0xA5);
  const uint8_t* first = huge.data();
  huge.reset();
  PooledBuffer again = pool.acquire(100);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(pool.stats().allocations, 1u);

  PooledBuffer plain = pool.acquire(2 * kHugePageSize);
  ASSERT_TRUE(plain);
  plain.bytes().assign(2 * kHugePageSize, 1);
  {
    HugePageScope scope(kHugePageSize);
    std::vector<uint8_t> small(4096, 2);  // below a huge page: the allocator's own
    EXPECT_EQ(small.back(), 2);
  }
}

}  // namespace
}  // namespace brimlow
