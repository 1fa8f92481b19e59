// Our chunker must cut files exactly where restic cuts them: with the polynomial of a repository
// restic made, the SHA-256 ids of our chunks of each file equal the "content" list restic wrote
// into that file's tree node. Otherwise a backup of ours would store again every chunk restic
// already stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/Chunker.h"
#include "core/Bytes.h"
#include "core/Encoding.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

const char* const kPassword = "chunker interop";

std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

// The ids of our chunks of `data`, fed in pieces of 1 MiB as the file writer reads a file.
std::vector<std::string> ourChunkIds(uint64_t polynomial, const Bytes& data) {
  Chunker chunker(polynomial);
  EXPECT_TRUE(chunker.isValid());
  std::vector<std::string> ids;
  size_t chunkStart = 0;
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t piece = std::min<size_t>(1u << 20, data.size() - offset);
    size_t used = 0;
    while (used < piece) {
      const int32_t taken =
          chunker.next(data.data() + offset + used, static_cast<int32_t>(piece - used));
      if (taken <= 0) break;
      used += static_cast<size_t>(taken);
      ids.push_back(sha256Hex(data.data() + chunkStart, offset + used - chunkStart));
      chunkStart = offset + used;
    }
    offset += piece;
  }
  if (chunkStart < data.size()) {
    ids.push_back(sha256Hex(data.data() + chunkStart, data.size() - chunkStart));
  }
  return ids;
}

class ChunkerInteropTest : public ::testing::Test {
 protected:
  struct Shared {
    TempDir dir;
    fs::path repo;
    ResticPeer peer{kPassword};
    uint64_t polynomial = 0;
    std::map<std::string, Bytes> files;                          // name -> content
    std::map<std::string, std::vector<std::string>> resticContent;  // path -> content ids
    std::string setupError;
  };

  // One restic repository and one backup for the suite: the files are large, and restic's
  // polynomial is chosen at random when the repository is made.
  static void SetUpTestSuite() {
    if (!ResticPeer::available()) return;  // each case then skips or fails in SetUp
    shared_ = new Shared();
    Shared& s = *shared_;
    s.setupError = build(s);
  }

  static std::string build(Shared& s) {
    s.repo = s.dir / "repo";
    if (auto r = s.peer.init(s.repo); !r.ok) return "init: " + describe(r.error);

    auto config = s.peer.catJson(s.repo, {"config"});
    if (!config.ok) return "cat config: " + describe(config.error);
    const std::string hex = config.value.value("chunker_polynomial", "");
    auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), s.polynomial, 16);
    if (hex.empty() || parsed.ec != std::errc() || parsed.ptr != hex.data() + hex.size()) {
      return "unreadable chunker_polynomial '" + hex + "'";
    }
    if (!Chunker(s.polynomial).isValid()) return "restic's polynomial " + hex + " refused";

    // A byte whose 64-byte run never marks a cut under this polynomial: a run of it is cut
    // only by the maximum size.
    uint8_t uncut = 0;
    for (int b = 1; b < 256 && uncut == 0; ++b) {
      const Bytes run(Chunker::kMaxSize, static_cast<uint8_t>(b));
      Chunker probe(s.polynomial);
      if (probe.next(run.data(), static_cast<int32_t>(run.size())) ==
          static_cast<int32_t>(Chunker::kMaxSize)) {
        uncut = static_cast<uint8_t>(b);
      }
    }
    if (uncut == 0) return "no byte value runs uncut under polynomial " + hex;

    s.files["random.bin"] = deterministicBytes((31u << 20) + 12345, 11);
    s.files["small.bin"] = deterministicBytes(200000, 12);
    s.files["empty.bin"] = Bytes{};
    s.files["zeros.bin"] = Bytes(20u << 20, 0);  // cut at every minimum size
    s.files["repeated.bin"] = Bytes(20u << 20, uncut);
    const fs::path source = s.dir / "source";
    fs::create_directories(source);
    for (const auto& [name, content] : s.files) writeFile(source / name, toString(content));

    auto snapshot = s.peer.backup(s.repo, source);
    if (!snapshot.ok) return "backup: " + describe(snapshot.error);
    auto doc = s.peer.catJson(s.repo, {"snapshot", snapshot.value});
    if (!doc.ok) return "cat snapshot: " + describe(doc.error);
    return collectContent(s, doc.value.value("tree", ""), "");
  }

  // Walks the tree `treeId` and records each file's content ids under its path in the
  // snapshot ("source/<name>" for the files here).
  static std::string collectContent(Shared& s, const std::string& treeId,
                                    const std::string& prefix) {
    auto tree = s.peer.catJson(s.repo, {"blob", treeId});
    if (!tree.ok) return "cat blob " + treeId + ": " + describe(tree.error);
    const nlohmann::json& nodes = tree.value["nodes"];
    if (!nodes.is_array()) return "tree " + treeId + " has no nodes";
    for (const auto& node : nodes) {
      const std::string name = node.value("name", "");
      const std::string type = node.value("type", "");
      if (type == "dir") {
        std::string error = collectContent(s, node.value("subtree", ""), prefix + name + "/");
        if (!error.empty()) return error;
      } else if (type == "file") {
        std::vector<std::string> ids;
        const auto content = node.find("content");
        if (content != node.end() && content->is_array()) {
          for (const auto& id : *content) ids.push_back(id.get<std::string>());
        }
        s.resticContent[prefix + name] = ids;
      }
    }
    return {};
  }

  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    ASSERT_NE(shared_, nullptr);
    ASSERT_TRUE(shared_->setupError.empty()) << shared_->setupError;
  }

  static Shared* shared_;
};

ChunkerInteropTest::Shared* ChunkerInteropTest::shared_ = nullptr;

TEST_F(ChunkerInteropTest, ChunkIdsEqualResticsContentLists) {
  const Shared& s = *shared_;
  for (const auto& [name, content] : s.files) {
    SCOPED_TRACE(name + " (" + std::to_string(content.size()) + " bytes)");
    const auto theirs = s.resticContent.find("source/" + name);
    ASSERT_NE(theirs, s.resticContent.end()) << "restic's snapshot has no file " << name;
    EXPECT_EQ(ourChunkIds(s.polynomial, content), theirs->second);
  }
}

// The fixture must reach the cuts it is there for: the large random file cuts by content
// several times, the zero run at the minimum, the repeated byte at the maximum.
TEST_F(ChunkerInteropTest, FixtureReachesEveryKindOfCut) {
  // The number of chunks restic made of a file; -1 when the snapshot lacks it.
  auto chunks = [](const std::string& name) {
    const auto it = shared_->resticContent.find("source/" + name);
    return it == shared_->resticContent.end() ? -1 : static_cast<int>(it->second.size());
  };
  EXPECT_GE(chunks("random.bin"), 5);
  EXPECT_EQ(chunks("small.bin"), 1);
  EXPECT_EQ(chunks("empty.bin"), 0);
  EXPECT_EQ(chunks("zeros.bin"), static_cast<int>((20u << 20) / Chunker::kMinSize));
  EXPECT_EQ(chunks("repeated.bin"), 3);  // 8 MiB, 8 MiB, 4 MiB
}

}  // namespace
}  // namespace brimlow::test
