#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/Bytes.h"
#include "core/Encoding.h"
#include "core/Scrypt.h"

namespace brimlow {
namespace {

constexpr uint64_t kPlentyOfMemory = 256u << 20;

const uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Our derivation, or "refused" when it returns false.
std::string derive(const std::string& password, const std::string& salt, uint64_t n, uint64_t r,
                   uint64_t p, size_t length, uint64_t maxMemory = kPlentyOfMemory,
                   uint64_t workingMemory = 0) {
  Bytes out(length);
  if (!deriveScryptKey(bytesOf(password), password.size(), bytesOf(salt), salt.size(), n, r, p,
                       maxMemory, out.data(), out.size(), workingMemory)) {
    return "refused";
  }
  return toHex(out);
}

// OpenSSL's sequential derivation, the reference.
std::string deriveWithOpenSsl(const std::string& password, const std::string& salt, uint64_t n,
                              uint64_t r, uint64_t p, size_t length,
                              uint64_t maxMemory = kPlentyOfMemory) {
  Bytes out(length);
  if (EVP_PBE_scrypt(password.data(), password.size(), bytesOf(salt), salt.size(), n, r, p,
                     maxMemory, out.data(), out.size()) != 1) {
    return "refused";
  }
  return toHex(out);
}

uint64_t hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

TEST(ScryptTest, PublishedTestVectors) {
  struct Case {
    std::string password, salt;
    uint64_t n, r, p;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + " N=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
    EXPECT_EQ(derive(c.password, c.salt, c.n, c.r, c.p, 64), c.expected);
  }
}

TEST(ScryptTest, MatchesOpenSslWhateverTheLaneCount) {
  struct Case {
    uint64_t n, r, p;
    size_t length;
  };
  std::vector<Case> cases = {
      {16, 1, 1, 64},    {2, 1, 2, 32},     {1024, 1, 3, 64},  {256, 8, 6, 64},
      {64, 2, 17, 100},  {128, 3, 5, 1},    {512, 4, 2, 200},
  };
  // More lanes than threads: some threads work several lanes.
  cases.push_back({128, 2, hardwareThreads() + 3, 64});
  cases.push_back({64, 1, 2 * hardwareThreads() + 1, 48});

  const std::string password(300, 'q');  // longer than an HMAC block
  const std::string salt = "salt with \x00 inside";
  for (const Case& c : cases) {
    SCOPED_TRACE("N=" + std::to_string(c.n) + " r=" + std::to_string(c.r) +
                 " p=" + std::to_string(c.p));
    const std::string expected = deriveWithOpenSsl(password, salt, c.n, c.r, c.p, c.length);
    ASSERT_NE(expected, "refused");
    EXPECT_EQ(derive(password, salt, c.n, c.r, c.p, c.length), expected);
  }
}

// The memory limit counts every lane at work at once, so a tight limit means fewer threads,
// never a different key, and a limit one lane does not fit refuses as OpenSSL does.
TEST(ScryptTest, MemoryLimitThrottlesLanesAndRefusesLikeOpenSsl) {
  const uint64_t n = 1024, r = 8, p = 4;
  const uint64_t output = p * 128 * r;
  const uint64_t lane = 128 * r * (n + 2);
  const std::vector<uint64_t> limits = {output + lane - 1, output + lane, output + 2 * lane + 7,
                                        output + p * lane, kPlentyOfMemory};
  for (uint64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(derive("pw", "salt", n, r, p, 64, limit),
              deriveWithOpenSsl("pw", "salt", n, r, p, 64, limit));
  }
  EXPECT_EQ(derive("pw", "salt", n, r, p, 64, output + lane - 1), "refused");
}

// Holds the calling thread (and the threads it starts) to its first `count` processors, which
// is what the derivation plans its lanes for.
class ProcessorLimit {
 public:
  explicit ProcessorLimit(unsigned count) {
    held_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    if (!held_) return;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &limited);
        ++taken;
      }
    }
    ::sched_setaffinity(0, sizeof(limited), &limited);
  }
  ~ProcessorLimit() {
    if (held_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }

 private:
  cpu_set_t saved_;
  bool held_ = false;
};

// A working budget below the full tables makes lanes keep every k-th table entry and compute
// the rest again, and fewer processors than lanes make a thread mix several lanes together:
// from a budget for all lanes at once down to one far below a single table (then one lane at a
// time at the largest stride, a table of one entry for a small n), on one processor, two and
// all, the key stays OpenSSL's.
TEST(ScryptTest, WorkingMemoryAndProcessorsShapeTheWorkWithoutChangingTheKey) {
  struct Case {
    uint64_t n, r, p;
  };
  const std::vector<Case> cases = {{1024, 8, 6}, {512, 2, 3}, {16, 1, 5}, {2, 1, 2}, {256, 1, 7}};
  for (unsigned processors : {1u, 2u, 0u}) {
    ProcessorLimit limit(processors == 0 ? CPU_SETSIZE : processors);
    for (const Case& c : cases) {
      const uint64_t output = c.p * 128 * c.r;
      const uint64_t table = 128 * c.r * c.n;
      const std::string expected = deriveWithOpenSsl("pw", "salt", c.n, c.r, c.p, 64);
      for (uint64_t working : {output + c.p * table + c.p * 4096, output + 3 * table + 4096,
                               output + table + 4096, output + table / 2, output + table / 3 + 1,
                               output + table / 7, uint64_t{1}}) {
        SCOPED_TRACE("processors " + std::to_string(processors) + " N=" + std::to_string(c.n) +
                     " p=" + std::to_string(c.p) + " working " + std::to_string(working));
        EXPECT_EQ(derive("pw", "salt", c.n, c.r, c.p, 64, kPlentyOfMemory, working), expected);
      }
    }
  }
}

TEST(ScryptTest, RefusesTheParametersOpenSslRefuses) {
  struct Case {
    const char* what;
    uint64_t n, r, p;
  };
  const std::vector<Case> cases = {
      {"n zero", 0, 8, 1},
      {"n one", 1, 8, 1},
      {"n not a power of two", 1000, 8, 2},
      {"r zero", 16, 0, 2},
      {"p zero", 16, 8, 0},
      {"r times p too large", 16, 1u << 15, 1u << 15},
      {"n too large for r", 65536, 1, 2},
      {"output too large", 16, 1 << 20, 1 << 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(derive("pw", "salt", c.n, c.r, c.p, 64), "refused");
    EXPECT_EQ(deriveWithOpenSsl("pw", "salt", c.n, c.r, c.p, 64), "refused");
  }
}

}  // namespace
}  // namespace brimlow
