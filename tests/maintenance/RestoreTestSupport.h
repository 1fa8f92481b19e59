#pragma once
// Snapshots built by hand for the restore tests, and a look at what a restore left on disk.
// Header-only: the unit tests and the interoperability tests both use it.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "maintenance/Restore.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {

// Builds tree nodes whose blobs go into one TestRepository; finish() writes the pack, the
// index and the snapshot. Names are given as real bytes and stored escaped, as writers do.
class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(TestRepository& repo) : repo_(repo) {}

  // A file node whose content is one blob per piece (compressed when `compress`).
  nlohmann::json file(const std::string& name, const std::vector<std::string>& pieces,
                      const nlohmann::json& extra = nlohmann::json::object(), bool compress = true);
  nlohmann::json dir(const std::string& name, const nlohmann::json& nodes,
                     const nlohmann::json& extra = nlohmann::json::object());
  nlohmann::json symlink(const std::string& name, const std::string& target,
                         const nlohmann::json& extra = nlohmann::json::object());
  // Stores {"nodes": nodes} as it stands (any order, any names) and returns the tree id.
  std::string tree(const nlohmann::json& nodes);
  // The snapshot of a root tree holding `nodes`; returns its id.
  std::string finish(const nlohmann::json& nodes);
  std::string finishWithTree(const std::string& treeId);

 private:
  TestRepository& repo_;
};

// What a restored tree looks like, entry by entry (lstat; links are not followed).
struct RestoredEntry {
  std::string type;     // "file", "dir", "symlink", "other"
  std::string content;  // files
  std::string target;   // symlinks
  uint32_t mode = 0;    // permission and special bits
  int64_t mtimeNs = 0;  // last-write time, nanoseconds since 1970
  uint64_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::map<std::string, std::string> streams;  // user.* attributes by full name

  bool operator==(const RestoredEntry&) const = default;
};
// Every entry below `root`, by relative path ('/'-separated).
std::map<std::string, RestoredEntry> scanTree(const std::filesystem::path& root);

// Whether a restore left one of its temporary files anywhere below `root`.
bool hasTempLeftovers(const std::filesystem::path& root);

// A restore request with the usual defaults.
RestoreRequest restoreRequest(const std::string& snapshotId, const std::filesystem::path& target,
                              const std::string& overwrite = "overwrite");

// An opened repository over the TestRepository's folder (password "secret").
std::unique_ptr<ResticRepository> openTestRepository(const TestRepository& repo);

// --- implementation ------------------------------------------------------------------------
namespace detail {

inline void merge(nlohmann::json& node, const nlohmann::json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) node[it.key()] = it.value();
}

inline std::string readLink(const std::filesystem::path& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

inline std::map<std::string, std::string> userStreams(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::string list(65536, '\0');
  const ssize_t n = ::llistxattr(path.c_str(), list.data(), list.size());
  if (n <= 0) return out;
  list.resize(static_cast<size_t>(n));
  size_t begin = 0;
  while (begin < list.size()) {
    const std::string name(list.c_str() + begin);
    begin += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) continue;
    value.resize(static_cast<size_t>(got));
    out[name] = value;
  }
  return out;
}

inline void scanInto(const std::filesystem::path& root, const std::string& prefix,
                     std::map<std::string, RestoredEntry>& out) {
  for (const std::filesystem::directory_entry& item : std::filesystem::directory_iterator(root)) {
    const std::string rel = prefix + item.path().filename().native();
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    RestoredEntry entry;
    entry.mode = st.st_mode & 07777;
    entry.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    entry.inode = st.st_ino;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) {
      entry.type = "file";
      entry.content = readFile(item.path());
      entry.streams = detail::userStreams(item.path());
    } else if (S_ISDIR(st.st_mode)) {
      entry.type = "dir";
      entry.streams = detail::userStreams(item.path());
    } else if (S_ISLNK(st.st_mode)) {
      entry.type = "symlink";
      entry.target = detail::readLink(item.path());
    } else {
      entry.type = "other";
    }
    out[rel] = entry;
    if (entry.type == "dir") scanInto(item.path(), rel + "/", out);
  }
}

}  // namespace detail

inline nlohmann::json SnapshotBuilder::file(const std::string& name,
                                            const std::vector<std::string>& pieces,
                                            const nlohmann::json& extra, bool compress) {
  nlohmann::json content = nlohmann::json::array();
  uint64_t size = 0;
  for (const std::string& piece : pieces) {
    content.push_back(repo_.addBlob("data", toBytes(piece), compress));
    size += piece.size();
  }
  nlohmann::json node = {{"name", escapeNodeName(name)},
                         {"type", "file"},
                         {"mode", 0644},
                         {"mtime", "2024-05-01T10:00:00.123456789Z"},
                         {"size", size},
                         {"content", content}};
  detail::merge(node, extra);
  return node;
}

inline nlohmann::json SnapshotBuilder::dir(const std::string& name, const nlohmann::json& nodes,
                                           const nlohmann::json& extra) {
  nlohmann::json node = {{"name", escapeNodeName(name)},
                         {"type", "dir"},
                         {"mode", 0x80000000u | 0755},
                         {"mtime", "2023-01-02T03:04:05.5Z"},
                         {"subtree", tree(nodes)}};
  detail::merge(node, extra);
  return node;
}

inline nlohmann::json SnapshotBuilder::symlink(const std::string& name, const std::string& target,
                                               const nlohmann::json& extra) {
  nlohmann::json node = {{"name", escapeNodeName(name)},
                         {"type", "symlink"},
                         {"mode", 0x08000000u | 0777},
                         {"mtime", "2022-06-07T08:09:10Z"},
                         {"linktarget", target}};
  detail::merge(node, extra);
  return node;
}

inline std::string SnapshotBuilder::tree(const nlohmann::json& nodes) {
  return repo_.addTree({{"nodes", nodes}});
}

inline std::string SnapshotBuilder::finish(const nlohmann::json& nodes) {
  return finishWithTree(tree(nodes));
}

inline std::string SnapshotBuilder::finishWithTree(const std::string& treeId) {
  repo_.flushPack();
  repo_.writeIndex();
  return repo_.writeSnapshot({{"time", "2024-05-01T10:00:00Z"},
                              {"tree", treeId},
                              {"paths", {"/src"}},
                              {"hostname", "testhost"}});
}

inline std::map<std::string, RestoredEntry> scanTree(const std::filesystem::path& root) {
  std::map<std::string, RestoredEntry> out;
  detail::scanInto(root, "", out);
  return out;
}

inline bool hasTempLeftovers(const std::filesystem::path& root) {
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (isRestoreTempName(it->path().filename().native())) return true;
  }
  return false;
}

inline RestoreRequest restoreRequest(const std::string& snapshotId,
                                     const std::filesystem::path& target,
                                     const std::string& overwrite) {
  RestoreRequest request;
  request.snapshotId = snapshotId;
  request.target = target.native();
  request.overwrite = overwrite;
  return request;
}

inline std::unique_ptr<ResticRepository> openTestRepository(const TestRepository& repo) {
  auto repository = std::make_unique<ResticRepository>();
  VoidResult opened = repository->open(repo.path(), "secret");
  if (!opened.ok) throw std::runtime_error("cannot open test repository: " + opened.error.message);
  return repository;
}

}  // namespace brimlow::test
