// Paths the window holds as text reach the engine and the file system with the bytes of the
// name they were read from: no normalisation, no locale, no separator rewriting.
#include "service/FileNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include <QDir>

#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

TEST(FileNamesTest, ANameListedAsTextComesBackWithItsOwnBytes) {
  test::TempDir dir;
  // Every name is valid UTF-8; the two spellings of "é" are two different files on Linux.
  const std::string names[] = {
      "caf\xC3\xA9",                // é precomposed
      "cafe\xCC\x81",               // e + combining acute
      "back\\slash:colon?mark",     // ordinary name characters here
      "\xF0\x9F\x93\x81 folder",    // outside the BMP: a surrogate pair in the text
      "inner\xEF\xBB\xBF" "bom",    // U+FEFF inside a name is kept
      "replacement \xEF\xBF\xBD",   // U+FFFD spelled out in the name itself
      " spaced \n",
  };
  for (const std::string& name : names) test::writeFile(dir / name, std::string("x"));

  // Qt's listing decodes each name; encoded again, the names are the ones written, each once.
  const QString folder = pathText(dir.path());
  std::set<std::string> encoded;
  for (const QString& name : QDir(folder).entryList(QDir::Files)) {
    const std::filesystem::path path = fileSystemPath(folder + '/' + name);
    EXPECT_EQ(path.native(), pathBytes(folder + '/' + name));
    EXPECT_EQ(path.parent_path(), dir.path());
    encoded.insert(path.filename().native());
  }
  EXPECT_EQ(encoded, std::set<std::string>(std::begin(names), std::end(names)));
}

}  // namespace
}  // namespace brimlow
