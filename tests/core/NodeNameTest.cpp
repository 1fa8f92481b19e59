/*
 * Checks the escaping that turns a raw file name, which may hold arbitrary bytes, into text that
 * JSON can store, and the way back. A table fixes the exact stored form and a sweep over short
 * names covers byte combinations the table lacks; both also dump the stored text through the JSON
 * library. The last two tests go in the reading direction only: escapes that the writer has no
 * need to produce, and texts that break the notation and must come back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/NodeName.h"

namespace brimlow {
namespace {

// Raw file name -> stored text. The forms marked (peer) were read from tree blobs that restic
// 0.14 wrote for files of these names.
struct EscapeCase {
  const char* label;
  std::string raw;
  std::string stored;
};

// A hex escape in a C++ literal takes in all hex digits that follow it, so some literals are split
// in two: without the gap, the letters of "bad" would become part of the escape before them.
const EscapeCase kEscapeCases[] = {
    {"plain ASCII", "report 2024.txt", "report 2024.txt"},
    {"backslash (peer)", "back\\slash", "back\\\\slash"},
    {"backslash then n (peer)", "slash\\n", "slash\\\\n"},
    {"double quote (peer)", "dq\"uote", "dq\\\"uote"},
    {"newline (peer)", "new\nline", "new\\nline"},
    {"tab (peer)", "tab\tx", "tab\\tx"},
    {"bell (peer)", "bell\a", "bell\\a"},
    {"backspace (peer)", "bs\bx", "bs\\bx"},
    {"form feed (peer)", "ff\fx", "ff\\fx"},
    {"carriage return (peer)", "cr\rx", "cr\\rx"},
    {"vertical tab (peer)", "vt\vx", "vt\\vx"},
    {"other C0 control (peer)", "nul\x01", "nul\\x01"},
    {"escape is lowercase hex (peer)", "esc\x1b", "esc\\x1b"},
    {"DEL (peer)", "del\x7f", "del\\x7f"},
    {"bytes that are not UTF-8 (peer)", "\xff\xfe" "bad", "\\xff\\xfebad"},
    {"lead byte without continuation (peer)", "mix\xc3(", "mix\\xc3("},
    {"truncated sequence at the end (peer)", "trunc\xe2\x80", "trunc\\xe2\\x80"},
    {"overlong form (peer)", "ovl\xc0\xaf", "ovl\\xc0\\xaf"},
    {"encoded surrogate (peer)", "sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
    {"above U+10FFFF (peer)", "big\xf4\x90\x80\x80", "big\\xf4\\x90\\x80\\x80"},
    {"C1 control U+0080 (peer)", "\xc2\x80" "c1", "\\u0080c1"},
    {"C1 control U+009F (peer)", "c1end\xc2\x9f", "c1end\\u009f"},
    {"Latin letters pass (peer)", "\xc3\xbcn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9",
     "\xc3\xbcn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9"},
    {"emoji passes (peer)", "emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
    {"valid U+FFFD passes (peer)", "fffd\xef\xbf\xbd", "fffd\xef\xbf\xbd"},
    {"first code point after C1 passes", "nbsp\xc2\xa0", "nbsp\xc2\xa0"},
    {"U+10FFFF is valid UTF-8 and passes", "max\xf4\x8f\xbf\xbf", "max\xf4\x8f\xbf\xbf"},
    {"empty", "", ""},
};

TEST(NodeName, EscapesLikeThePeerAndRoundTrips) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.label);
    const std::string stored = escapeNodeName(c.raw);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(unescapeNodeName(stored), c.raw);
    // The stored text must survive the JSON library, which refuses to dump invalid UTF-8.
    EXPECT_NO_THROW((void)nlohmann::json(stored).dump());
  }
}

// A b of -1 stands for the one-byte name, so each a gives 257 names. The strings are built by
// length, not from C strings, so names with a zero byte are covered too.
TEST(NodeName, EveryNameOfOneOrTwoBytesRoundTrips) {
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string raw(1, static_cast<char>(a));
      if (b >= 0) raw.push_back(static_cast<char>(b));
      const std::string stored = escapeNodeName(raw);
      ASSERT_EQ(unescapeNodeName(stored), raw) << "bytes " << a << " " << b;
      ASSERT_NO_THROW((void)nlohmann::json(stored).dump()) << "bytes " << a << " " << b;
    }
  }
}

TEST(NodeName, ReadsTheOtherFormsOfTheNotation) {
  const struct {
    const char* stored;
    std::string raw;
  } cases[] = {
      // The peer writes these for code points it considers unprintable.
      {"nbsp\\u00a0", "nbsp\xc2\xa0"},
      {"zw\\u200b", "zw\xe2\x80\x8b"},
      {"max\\U0010ffff", "max\xf4\x8f\xbf\xbf"},
      {"U\\U0001F600", "U\xf0\x9f\x98\x80"},
      {"hexup\\xFF", "hexup\xff"},
      {"oct\\101\\377", "octA\xff"},
      {"two escapes make one sequence \\xc3\\xa9", "two escapes make one sequence \xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescapeNodeName(c.stored), c.raw) << c.stored;
  }
}

// One bad escape leaves the whole text as stored. The numeric rows lie just outside what is valid:
// \400 is 256 and fits no byte, 8 is no octal digit, d800 is a surrogate and 00110000 is one past
// the last code point.
TEST(NodeName, NamesThatAreNotInTheNotationStayAsStored) {
  const char* const cases[] = {
      "no backslash, \"raw quote\"",
      "bad\\q",
      "trunc\\x4",
      "short\\u12",
      "endbs\\",
      "apos\\'",
      "surr\\ud800",
      "big\\U00110000",
      "oct\\400",
      "oct\\18",
  };
  for (const char* stored : cases) {
    EXPECT_EQ(unescapeNodeName(stored), stored) << stored;
  }
}

}  // namespace
}  // namespace brimlow
