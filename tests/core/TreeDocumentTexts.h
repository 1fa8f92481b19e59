#pragma once
// Tree documents of every form a reader of trees meets, for the tests that hold a reader's fast
// path to the full parser (the core's fast path itself, and the backup's parent trees read
// through it): the form this program writes, which the fast path reads itself, every other form
// of the same trees, which it must leave to the full parser, and texts that are no tree at all.

#include <string>
#include <vector>

namespace brimlow::test {

struct TreeDocumentText {
  std::string text;
  bool ownForm;  // in the form this program writes: the fast path reads it itself
};

inline const std::vector<TreeDocumentText>& treeDocumentTexts() {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string shallow = std::string(30, '[') + std::string(30, ']');
  static const std::vector<TreeDocumentText> texts = {
      // In the form this program writes.
      {R"({"nodes":[]})", true},
      {R"({"nodes":[{"atime":"2024-01-02T03:04:05+01:00","content":["aa","bb"],)"
       R"("extended_attributes":[{"name":"user.ads.s","value":"eA=="}],)"
       R"("generic_attributes":{"windows.creation_time":{"HighDateTime":-3,"LowDateTime":7},)"
       R"("windows.file_attributes":32},"mode":420,"name":"f","size":0,"type":"file","uid":0},)"
       R"({"mode":2147484141,"name":"d","subtree":"cc","type":"dir"},)"
       R"({"linktarget":"caf)"
       "\xc3\xa9"
       R"(","name":"a\\\\b\\\"","type":"symlink"}]})",
       true},
      {"{\"nodes\":[{\"linktarget\":\"caf\xc3\xa9 \xe2\x82\xac\x7f\",\"name\":\"\xc3\xa9\",\"ok\":true,"
       "\"type\":\"symlink\",\"x\":null,\"y\":false}]}\n",
       true},
      // Odd members: content that is not a list of ids, a type or subtree that is no string.
      {R"({"nodes":[{"content":["aa",1],"name":"a","type":7},{"content":"aa","name":"b"},)"
       R"({"name":5,"subtree":[],"type":"dir"},{"content":[],"name":"c"}]})",
       true},
      // The edges of the form: an empty node, keys that share a prefix or hold an escape, the
      // longest integers, nesting just within the limit.
      {R"({"nodes":[{},{"a":"x","ab":"y","b\"":"z","name":"n"}]})", true},
      {R"({"nodes":[{"mode":123456789012345678,"name":"a","size":-123456789012345678}]})", true},
      {R"({"nodes":[{"name":"a","v":)" + shallow + "}]}", true},
      // Any other form (each on its own: one such node sends the whole text to the full parser):
      // white space, keys out of order or twice, escapes, numbers the library rewrites.
      {R"({"nodes": [{"name":"f","type":"file"}]})", false},
      {R"( {"nodes":[]})", false},
      {R"({"nodes":[{"type":"file","name":"f","mode":1}]})", false},
      {R"({"nodes":[{"name":"a","name":"b"}]})", false},
      {R"({"nodes":[{"name":"f\n"}]})", false},
      {R"({"nodes":[{"name":"f","type":"fi\u006ce"}]})", false},
      {R"({"nodes":[{"name":"a\/b"}]})", false},
      {R"({"nodes":[{"mode":1.0,"name":"a"}]})", false},
      {R"({"nodes":[{"mode":-0,"name":"a"}]})", false},
      {R"({"nodes":[{"mode":1e2,"name":"a"}]})", false},
      {R"({"nodes":[{"mode":1234567890123456789,"name":"a"}]})", false},
      {R"({"nodes":[{"mode":123456789012345678901234,"name":"a"}]})", false},
      {R"({"nodes":[{"mode":-123456789012345678901234,"name":"a"}]})", false},
      {R"({"nodes":[{"a":{"y":1,"x":2},"name":"a"}]})", false},
      {R"({"nodes":[{"a":[1, 2],"name":"a"}]})", false},
      {R"({"nodes":[{"name":"a","v":)" + deep + "}]}", false},
      {R"({"nodes":[1,"x",{"name":"a"}]})", false},
      {R"({"nodes":null})", false},
      {R"({"other":1})", false},
      {R"({"nodes":[],"x":1})", false},
      // Refused by every reader.
      {"{\"nodes\":[{\"name\":\"\xff\"}]}", false},
      {"{\"nodes\":[{\"name\":\"\xed\xa0\x80\"}]}", false},
      {"{\"nodes\":[{\"name\":\"\xc0\xaf\"}]}", false},
      {"{\"nodes\":[{\"name\":\"\xf4\x90\x80\x80\"}]}", false},
      {R"({"nodes":[{"mode":01,"name":"a"}]})", false},
      {R"({"nodes":[{"name":"a"})", false},
      {R"({"nodes":[{"name":"a"}]}x)", false},
      {R"({"nodes":{}})", false},
      {R"([])", false},
      {"", false},
  };
  return texts;
}

}  // namespace brimlow::test
