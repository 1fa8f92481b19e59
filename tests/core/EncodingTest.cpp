/*
 * Compares the conversions between bytes, text, paths and time stamps with literal expected
 * values. Tables of small structs are walked in a loop, and the input is streamed into the message
 * so that a failing row can be told from its neighbours. The tests share no variables, but the
 * process environment is common to them, so changes to it go through ScopedEnv objects that last
 * for one block.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "platform/Time.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

using test::toBytes;
using test::toString;

TEST(Encoding, HexAndSha256) {
  EXPECT_EQ(toHex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(toHex(Bytes{}), "");
  EXPECT_EQ(sha256Hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(toBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(toString(sha256HexBytes(toBytes("abc"))), sha256Hex(toBytes("abc")));

  // The bad ids in this test are made from this one, 64 lower-case hex digits, by changing its
  // case, its length or its end.
  const std::string id = sha256Hex(toBytes("abc"));
  EXPECT_TRUE(hashMatches(id, toBytes("abc")));
  EXPECT_FALSE(hashMatches(id, toBytes("abd")));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(hashMatches(upper, toBytes("abc"))) << "the comparison is exact";
  // Empty bytes do have a digest, the one expected above, so an empty id has to be refused and not
  // taken as nothing to compare.
  EXPECT_FALSE(hashMatches(std::string(), toBytes("")));

  // A digest over parts is the digest of their concatenation, empty parts included.
  const Bytes whole = toBytes("abcdefgh");
  const Bytes first = toBytes("abc"), middle = toBytes("de"), last = toBytes("fgh"), none;
  const std::vector<std::vector<ByteSpan>> splits = {
      {ByteSpan(whole)},
      {ByteSpan(first), ByteSpan(middle), ByteSpan(last)},
      {ByteSpan(none), ByteSpan(first), ByteSpan(none), ByteSpan(middle), ByteSpan(last),
       ByteSpan(none)},
  };
  for (const std::vector<ByteSpan>& parts : splits) {
    EXPECT_EQ(sha256Bytes(parts), sha256Bytes(whole)) << parts.size() << " parts";
  }
  EXPECT_EQ(sha256Bytes(std::vector<ByteSpan>{}), sha256Bytes(Bytes{}));

  Bytes parsed;
  ASSERT_TRUE(fromHex("00AbfF", &parsed));
  EXPECT_EQ(parsed, (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(fromHex("abc", &parsed));
  // One bad digit anywhere, either half of a byte, a byte outside ASCII.
  for (const char* bad : {"zz", "0g", "g0", "00ab0:", "\xc3\xa9", "ab\x80\x80"}) {
    // These inputs have an even length, so the digit check refuses them, not the length check that
    // stops "abc". The ':' follows '9' in ASCII and would slip through a range test that is off by
    // one.
    EXPECT_FALSE(fromHex(bad, &parsed)) << bad;
  }
  // A failed call leaves its output alone: the bytes of the last good parse are still there after
  // seven failures.
  EXPECT_EQ(parsed, (Bytes{0x00, 0xab, 0xff}));

  EXPECT_TRUE(isObjectId(id));
  EXPECT_FALSE(isObjectId(upper));
  EXPECT_FALSE(isObjectId(id.substr(1)));
  EXPECT_FALSE(isObjectId(id + ".tmp.1.2.3"));
  // 63 letters and one byte outside ASCII make the right length, so the characters must be looked
  // at too.
  EXPECT_FALSE(isObjectId(std::string(63, 'a') + '\xe1'));
}

TEST(Encoding, Base64) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The last text needs an explicit length because it contains a zero byte. Its bytes ff fe fd
  // split into the 6-bit values 63, 63, 59 and 61, written as "//79"; the zero byte left over
  // gives "AA" and two pads.
  for (const Case& c : std::vector<Case>{{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                                         {std::string("\xff\xfe\xfd\x00", 4), "//79AA=="}}) {
    EXPECT_EQ(base64Encode(toBytes(c.plain)), c.encoded) << c.plain;
    EXPECT_EQ(toString(base64Decode(c.encoded)), c.plain) << c.encoded;
  }
  // The decoder skips everything outside the alphabet and drops bits left over at the end.
  struct Lenient {
    std::string input;
    std::string decoded;
  };
  // "YQ" carries 12 bits, of which 8 make 'a' and 4 are dropped; "Y" has 6 bits, too few for a
  // byte. The '-' and '_' of the URL-safe alphabet are skipped like blanks, not decoded.
  for (const Lenient& c : std::vector<Lenient>{{"YWJj", "abc"},
                                               {"YW Jj", "abc"},
                                               {"YWJj==", "abc"},
                                               {"Y-W_Jj", "abc"},
                                               {"YQ", "a"},
                                               {"Y", ""},
                                               {"\nYW\r\nJj\n", "abc"}}) {
    EXPECT_EQ(toString(base64Decode(c.input)), c.decoded) << c.input;
  }
}

TEST(Encoding, TextHelpers) {
  EXPECT_EQ(toLowerAscii("AbC-\xc3\x84"), "abc-\xc3\x84");
  EXPECT_EQ(splitString("/a//b/", '/'), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitString("", '/').empty());
  EXPECT_EQ(splitString("x", '/'), (std::vector<std::string>{"x"}));
  // U+3000 is a space outside ASCII and is trimmed as well; the blank between the letters stays.
  EXPECT_EQ(trimWide(u" \t a b \u3000\n"), u"a b");
  EXPECT_EQ(trimWide(u"   "), u"");
  EXPECT_EQ(encodeUint32LE(0x01020304u), (Bytes{4, 3, 2, 1}));

  test::ScopedEnv unset("BRIMLOW_TEST_UNSET_VARIABLE", std::nullopt);
  EXPECT_EQ(getEnvString("BRIMLOW_TEST_UNSET_VARIABLE"), "");
  test::ScopedEnv set("BRIMLOW_TEST_SET_VARIABLE", "value");
  EXPECT_EQ(getEnvString("BRIMLOW_TEST_SET_VARIABLE"), "value");
}

TEST(Encoding, Utf8AndUtf16Conversions) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  // Valid text round-trips, including characters outside the BMP (surrogate pairs).
  for (const Case& c : std::vector<Case>{{"", u""},
                                         {"abc", u"abc"},
                                         {"gr\xc3\xbc\xc3\x9f", u"gr\u00fc\u00df"},
                                         {"\xe2\x82\xac", u"\u20ac"},
                                         {"\xf0\x9f\x98\x80", u"\U0001F600"}}) {
    EXPECT_EQ(utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
  }
  // Invalid UTF-8 becomes U+FFFD per invalid sequence; decoding resumes after it.
  struct Invalid {
    std::string utf8;
    std::u16string wide;
  };
  // A cut-off but so far valid start such as e2 82 gives one mark. Bytes that cannot belong to a
  // valid character give one apiece: c0 af (overlong) two, ed a0 80 (a surrogate) three, f4 90 80
  // 80 (past U+10FFFF) four.
  for (const Invalid& c : std::vector<Invalid>{{"\xff", u"\ufffd"},
                                               {"a\xffz", u"a\ufffdz"},
                                               {"\xc3", u"\ufffd"},
                                               {"\xc3(", u"\ufffd("},
                                               {"\xe2\x82", u"\ufffd"},
                                               {"\xc0\xaf", u"\ufffd\ufffd"},
                                               {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
                                               {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"}}) {
    EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
  }
  const char16_t loneHigh[] = {0xd800, 0};
  EXPECT_EQ(wideToUtf8(loneHigh), "\xef\xbf\xbd");
  const char16_t loneLowThenA[] = {0xdc00, u'a', 0};
  // The expected literal is in two pieces because a hex escape takes in the hex digits that follow
  // it, and 'a' would be read as part of the last byte.
  EXPECT_EQ(wideToUtf8(loneLowThenA), "\xef\xbf\xbd" "a");
  EXPECT_EQ(wideToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(Encoding, PathsKeepTheirBytes) {
  // A file name that is not UTF-8 must reach the same file, so no conversion replaces bytes.
  const std::string raw = "/tmp/dir/caf\xe9.txt";
  // The byte e9 before a dot is not valid UTF-8; utf8ToWide would make it U+FFFD, and the path
  // would then name another file.
  EXPECT_EQ(pathToUtf8(utf8ToWidePath(raw)), raw);
  EXPECT_EQ(pathFilenameToUtf8(utf8ToWidePath(raw)), "caf\xe9.txt");
  EXPECT_EQ(pathFilenameToUtf8(utf8ToWidePath("/tmp/dir/")), "");
}

TEST(Encoding, SnapshotPaths) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A lone "." means the root, but one inside a longer path is kept, so "./a" becomes "/./a". A
  // backslash is an ordinary character here, as it is in Unix file names.
  for (const Case& c : std::vector<Case>{{"", "/"},
                                         {".", "/"},
                                         {"a//b//c/", "/a/b/c"},
                                         {"a\\b/c", "/a\\b/c"},
                                         {"///", "/"},
                                         {"/x/", "/x"},
                                         {"./a", "/./a"},
                                         {"C:/Users/me", "/C:/Users/me"}}) {
    EXPECT_EQ(normalizeSnapshotPath(c.in), c.out) << c.in;
  }
  EXPECT_EQ(joinSnapshotPath("/", "f"), "/f");
  EXPECT_EQ(joinSnapshotPath("/d", "f"), "/d/f");
  EXPECT_EQ(joinSnapshotPath("", "f"), "/f");

  // Filter paths follow other rules than snapshot paths: blanks at the ends go, backslashes become
  // slashes, and letters are lowered beyond ASCII too.
  EXPECT_EQ(normalizeFilterPath(u"  C:\\Users\\\u00c4RGER\\*.TMP "), u"c:/users/\u00e4rger/*.tmp");
  EXPECT_EQ(normalizeFilterPath(u"\u0416\u03a3\u0100"), u"\u0436\u03c3\u0101");
}

TEST(Encoding, NodeTimeString) {
  using nlohmann::json;
  EXPECT_EQ(nodeTimeString(json{{"mtime", "m"}, {"time", "t"}}), "m");
  // An empty mtime counts as absent and falls back to time, whereas one of the wrong type throws.
  EXPECT_EQ(nodeTimeString(json{{"mtime", ""}, {"time", "t"}}), "t");
  EXPECT_EQ(nodeTimeString(json::object()), "");
  EXPECT_THROW(nodeTimeString(json{{"mtime", 5}}), json::type_error);
}

// Time stamps in several zones: UTC, one east, one west, and one with daylight saving.
TEST(Encoding, TimeStampsFollowTheZone) {
  // 2024-03-01T13:05:09.1234567 UTC as a file time.
  const int64_t march = (1709298309LL + 11644473600LL) * 10000000LL + 1234567;
  // 2024-07-01T12:00:00 UTC, in New York's daylight-saving period.
  const int64_t july = (1719835200LL + 11644473600LL) * 10000000LL;
  struct Case {
    const char* tz;
    // Units of 100 ns since 1601, which lies 11644473600 seconds before the Unix epoch. What is
    // left below a second, 1234567 for march, becomes the seven decimals.
    int64_t fileTime;
    std::string expected;
  };
  // A POSIX zone string gives the hours to add to local time to reach UTC, so its sign is the
  // reverse of the printed one: "UTC-1" lies east and prints +01:00.
  const Case cases[] = {
      {"UTC", march, "2024-03-01T13:05:09.1234567Z"},
      {"UTC-1", march, "2024-03-01T14:05:09.1234567+01:00"},
      {"UTC+5", march, "2024-03-01T08:05:09.1234567-05:00"},
      {"Asia/Kolkata", march, "2024-03-01T18:35:09.1234567+05:30"},
      {"America/New_York", march, "2024-03-01T08:05:09.1234567-05:00"},
      {"America/New_York", july, "2024-07-01T08:00:00.0000000-04:00"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(fileTimeToRfc3339(c.fileTime), c.expected) << c.tz;
  }

  // Seven decimals are printed but the last must be 0, so the current time carries microseconds at
  // the finest.
  const std::regex local(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}0(Z|[+-]\d\d:\d\d))");
  {
    test::ScopedEnv tz("TZ", "UTC");
    std::string now = nowLocalRfc3339();
    EXPECT_TRUE(std::regex_match(now, local)) << now;
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_EQ(now.size(), 28u);
  }
  {
    test::ScopedEnv tz("TZ", "UTC-1");
    std::string now = nowLocalRfc3339();
    EXPECT_TRUE(std::regex_match(now, local)) << now;
    EXPECT_EQ(now.substr(now.size() - 6), "+01:00");
  }
  {
    // The UTC stamp ignores the zone.
    test::ScopedEnv tz("TZ", "America/New_York");
    std::string utc = nowUtcTimestamp();
    EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << utc;
  }
}

}  // namespace
}  // namespace brimlow
