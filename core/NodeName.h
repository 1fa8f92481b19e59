#pragma once
// The stored form of a tree node's "name". File names are bytes on this platform and need not be
// UTF-8, but a JSON string must be; so a name is stored in the quoted-string notation that the
// format's reference client writes (checked against restic 0.14 by backing up such names and
// reading its tree blobs):
//   - `\` and `"` become `\\` and `\"`;
//   - BEL, BS, FF, LF, CR, TAB and VT become `\a \b \f \n \r \t \v`;
//   - every other control character below 0x20 and DEL become `\xNN` (lowercase hex);
//   - the C1 control characters U+0080..U+009F become `\u0080`..`\u009f`;
//   - each byte that is not part of a valid UTF-8 sequence becomes `\xNN` on its own
//     (so 0xff 0xfe is `\xff\xfe`, an encoded surrogate ED A0 80 is `\xed\xa0\x80`);
//   - every other valid UTF-8 sequence is written as it is.
// The reference client also writes `\uNNNN` / `\UNNNNNNNN` for other code points it considers
// unprintable (spaces other than U+0020, format characters, private-use and unassigned code
// points); it reads those characters just as well unescaped, so this writer leaves them alone,
// and the reader below decodes those forms.
//
// Stateless; safe from any thread. Both functions work on byte strings: a std::string here
// holds the name's exact bytes, whatever they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlow {

// The text to store as a node's "name" for the file name `name` (raw bytes). The result is
// always valid UTF-8.
std::string escapeNodeName(std::string_view name);

// The file name's bytes for a stored "name". A name without a backslash is taken as it stands.
// Otherwise the escapes above are decoded, together with the other forms of the same
// notation: `\uNNNN`, `\UNNNNNNNN` (a code point, written as UTF-8), `\NNN` (three octal
// digits, one byte) and upper-case hex digits. A name whose escapes are malformed (an unknown
// escape, too few digits, a surrogate or a code point above U+10FFFF, a trailing backslash)
// was not written by any writer of this notation, so it is taken as it stands too.
std::string unescapeNodeName(std::string_view stored);

// The length of the well-formed UTF-8 sequence at text[pos] (1 for ASCII; no overlong forms,
// surrogates or code points above U+10FFFF), or 0 when the byte there begins none: how callers
// that keep names as bytes find the parts that are text.
size_t utf8SequenceLength(std::string_view text, size_t pos);

}  // namespace brimlow
