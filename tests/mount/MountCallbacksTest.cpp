// The file-system callbacks called directly, as the runtime's dispatcher calls them, on the node
// index of a real snapshot (hand-made trees, so chunk boundaries and odd names are exact).

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/NodeName.h"
#include "mount/MountCallbacks.h"
#include "mount/MountSequence.h"
#include "mount/MountText.h"
#include "mount/MountTrace.h"
#include "mount/SnapshotNodeIndex.h"
#include "tests/mount/MountTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::mount {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace fsp;

// Seven fractional digits are exactly the 100-nanosecond resolution of FILETIME, so this time
// converts without a remainder.
constexpr const char* kTime = "2024-03-05T10:20:30.1234567+01:00";
// 09:20:30.1234567 UTC on that day.
constexpr uint64_t kFileTime = 133541040301234567ULL;

// The mode 420 is octal 0644. The size is whatever the caller states and is not derived from the
// content, which lets a node declare 0 bytes and still list a chunk.
json fileNode(const std::string& name, uint64_t size, std::vector<std::string> content = {}) {
  return {{"name", escapeNodeName(name)}, {"type", "file"}, {"mode", 420}, {"mtime", kTime},
          {"size", size}, {"content", content}};
}

// The mode is bit 31, the folder mark, plus 493, which is octal 0755.
json dirNode(const std::string& name, const std::string& subtree) {
  return {{"name", escapeNodeName(name)}, {"type", "dir"}, {"mode", 2147484141},
          {"mtime", kTime}, {"subtree", subtree}};
}

// Stores the target twice: as escaped text and as base64 of its raw bytes. A target such as
// "t\xFF/x" is not valid UTF-8, and the base64 form carries it unchanged. No mode is written, so
// the link's mode counts as not recorded.
json linkNode(const std::string& name, const std::string& target) {
  json node = {{"name", escapeNodeName(name)}, {"type", "symlink"}, {"mtime", kTime},
               {"linktarget", escapeNodeName(target)}};
  node["linktarget_raw"] = base64Encode(Bytes(target.begin(), target.end()));
  return node;
}

// The odd names every listing must keep exactly: blanks, quotes, a backslash, a case pair,
// non-ASCII letters, bytes that are not UTF-8, and names that sort before "..".
const std::vector<std::string> kOddNames = {
    "with space", "quo\"te", "back\\slash", "Case", "case", "\xC3\xBCnic\xC3\xB6" "de",
    "bad\xFF\xFE", "-dash", "!bang", "#hash"};

// Builds a small repository, indexes its snapshot and registers the context, so that tests can
// call the callbacks without a mounted volume. The volume pointer is just the address of a tag
// byte and serves as the key under which the callbacks find the context.
class MountCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    setMountTraceFolderForTesting(traceDir.str());
    setMountTraceEnabledForTesting(true);
    // A fatal failure in SetUp keeps gtest from running the test body, so a missing runtime
    // library shows up as this one message.
    ASSERT_NE(test::runtimeAddDirInfo(), nullptr)
        << "runtime not found at " << test::runtimeLibraryPath();

    // Data blobs in a pack of their own, so a test can remove it while the trees stay.
    chunks = {test::noiseBytes(1000, 1), test::noiseBytes(2000, 2), test::noiseBytes(500, 3)};
    std::vector<std::string> ids;
    for (const Bytes& chunk : chunks) ids.push_back(repo.addBlob("data", chunk));
    const std::string small = repo.addBlob("data", test::toBytes("0123456789"));
    // Closing the pack here keeps the trees added below out of it. Its id is kept so that a test
    // can find and delete the file.
    dataPack = repo.flushPack();

    std::vector<json> rootNodes = {fileNode("multi", 3500, ids),
                                   dirNode("Docs", repo.addTree({{"nodes", {fileNode("A.txt", 10, {small})}}})),
                                   linkNode("link", "Docs/A.txt"),
                                   linkNode("rawlink", "t\xFF/x")};
    for (const std::string& name : kOddNames) {
      // The pair "Case" and "case" differs in size, 0 against 10, so a lookup that ignored case
      // would be caught by the wrong size.
      rootNodes.push_back(fileNode(name, name == "Case" ? 0 : 10, {small}));
    }
    // The root comes after its subfolder because it holds that folder's tree id. Pack, index and
    // snapshot are then written before the repository is opened below.
    const std::string root = repo.addTree({{"nodes", rootNodes}});
    repo.flushPack();
    repo.writeIndex();
    context.snapshotId = repo.writeSnapshot({{"time", kTime}, {"tree", root}, {"paths", {"/src"}}});

    context.repository = std::make_unique<ResticRepository>();
    ASSERT_TRUE(context.repository->open(dir.str(), "secret").ok);
    std::string error;
    ASSERT_TRUE(buildSnapshotIndex(context, &error)) << error;
    // The reader holds a plain pointer to the repository, which the context owns, so the
    // repository must stay in place as long as the reader is used.
    context.reader = std::make_unique<ChunkReader>(context.repository.get(), 2, 1048576);
    ASSERT_TRUE(buildSecurityDescriptor(&context.securityDescriptor, &error)) << error;
    // Directory entries are packed by the real runtime's function, so the listing tests parse the
    // layout it really produces.
    context.api.addDirInfo = test::runtimeAddDirInfo();
    context.volumeLabel = u"Brimlow";
    registerMountContext(volume, &context);
  }

  // Handles go first, while their volume is still registered. The context is a member of the
  // fixture and is destroyed after this, so it must be out of the registry by then.
  void TearDown() override {
    removeHandlesOwnedBy(volume);
    unregisterMountContext(volume);
    setMountTraceFolderForTesting("");
  }

  // Opens a path that has to exist and returns its handle, which the caller closes with fsClose. A
  // failure is recorded without stopping the test.
  void* open(const std::u16string& path, FSP_FSCTL_FILE_INFO* info = nullptr) {
    void* handle = nullptr;
    FSP_FSCTL_FILE_INFO ignored{};
    const NTSTATUS status = fsOpen(volume, path.c_str(), 0, 0, &handle, info ? info : &ignored);
    EXPECT_EQ(status, STATUS_SUCCESS) << wideToUtf8(path);
    return handle;
  }

  // The whole listing of `path`, read with a buffer of `bufferSize` bytes, each call going on
  // after the last name of the previous one, as the runtime does.
  std::vector<std::u16string> listAll(const std::u16string& path, uint32_t bufferSize,
                                      int* calls = nullptr) {
    void* handle = open(path);
    std::vector<std::u16string> names;
    std::u16string marker;
    // The limit of 99 calls ends the loop if the end marker does not come. The names gathered so
    // far are then returned and the call count is left unset.
    for (int call = 1; call < 100; ++call) {
      std::vector<uint8_t> buffer(bufferSize);
      uint32_t transferred = 0;
      EXPECT_EQ(fsReadDirectory(volume, handle, nullptr, marker.empty() ? nullptr : marker.c_str(),
                                buffer.data(), bufferSize, &transferred),
                STATUS_SUCCESS);
      bool ended = false;
      for (const test::ListedEntry& entry : test::parseDirectoryBuffer(buffer, transferred, &ended)) {
        // The marker ends up as the last name of this buffer, which is where the next call goes
        // on.
        names.push_back(entry.name);
        marker = entry.name;
      }
      if (ended) {
        if (calls != nullptr) *calls = call;
        break;
      }
    }
    fsClose(volume, handle);
    return names;
  }

  Bytes allChunks() const {
    Bytes out;
    for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
  }

  std::string traceLog() const { return test::readText(traceDir.str() + "/" + kMountTraceFileName); }

  // Members are built in this order and destroyed in reverse: the builder needs the folder's path,
  // and the context closes its repository before the folder is removed.
  test::TempDir dir;
  test::TempDir traceDir;
  test::TestRepository repo{dir.str()};
  std::vector<Bytes> chunks;
  std::string dataPack;
  MountContext context;
  char volumeTag = 0;
  FSP_FILE_SYSTEM* volume = reinterpret_cast<FSP_FILE_SYSTEM*>(&volumeTag);
};

TEST_F(MountCallbacks, AnswersAttributesFromTheIndexWithExactNames) {
  constexpr uint32_t kFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  constexpr uint32_t kFile = FILE_ATTRIBUTE_READONLY;
  struct Case {
    std::u16string path;
    NTSTATUS status;
    uint32_t attributes;
    uint64_t size;
    uint32_t mode;  // kNotRecorded: the volume's
  };
  // Repeated and trailing slashes are dropped, so "//Docs///A.txt/" finds the file. The link's
  // size is the length of its target, ten bytes for "Docs/A.txt".
  const std::vector<Case> cases = {
      {u"/", STATUS_SUCCESS, kFolder, 0, kNotRecorded},
      {u"/Docs", STATUS_SUCCESS, kFolder, 0, 0755},
      {u"//Docs///A.txt/", STATUS_SUCCESS, kFile, 10, 0644},
      {u"/multi", STATUS_SUCCESS, kFile, 3500, 0644},
      {u"/link", STATUS_SUCCESS, FILE_ATTRIBUTE_REPARSE_POINT, 10, kNotRecorded},
      {u"/Case", STATUS_SUCCESS, kFile, 0, 0644},
      {u"/case", STATUS_SUCCESS, kFile, 10, 0644},
      {u"/back\\slash", STATUS_SUCCESS, kFile, 10, 0644},
      {utf8ToWide("/bad\xFF\xFE"), STATUS_SUCCESS, kFile, 10, 0644},
      // Names are case-sensitive and "\" separates nothing.
      {u"/docs/a.txt", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, 0},
      {u"\\Docs\\A.txt", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, 0},
      {u"/CASE", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wideToUtf8(c.path));
    void* handle = nullptr;
    FSP_FSCTL_FILE_INFO info{};
    ASSERT_EQ(fsOpen(volume, c.path.c_str(), 0, 0, &handle, &info), c.status);
    uint32_t attributes = 0;
    // With no room offered, a known path answers "buffer too small" and reports the size needed.
    // The attributes are filled in all the same, as checked further down.
    size_t descriptorSize = 0;
    EXPECT_EQ(fsGetSecurityByName(volume, c.path.c_str(), &attributes, nullptr, &descriptorSize),
              c.status == STATUS_SUCCESS ? STATUS_BUFFER_TOO_SMALL : c.status);
    // A name lookup learns what Open learns, without a handle.
    FSP_FSCTL_FILE_INFO byName{};
    EXPECT_EQ(fsGetFileInfoByName(volume, c.path.c_str(), &byName), c.status);
    // A refused open gave no handle, so there is nothing to compare or close.
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(std::memcmp(&byName, &info, sizeof info), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(info.FileAttributes, c.attributes);
    EXPECT_EQ(attributes, c.attributes);
    EXPECT_EQ(info.FileSize, c.size);
    // Rounds up to whole 4096-byte units: 0 stays 0, while 10 and 3500 both become 4096.
    EXPECT_EQ(info.AllocationSize, (c.size + 4095) / 4096 * 4096);
    EXPECT_EQ(info.HardLinks, 1u);
    EXPECT_EQ(descriptorSize, sizeof(MountSecurityRecord));
    EXPECT_EQ((info.PosixFlags & FSP_POSIX_MODE) != 0, c.mode != kNotRecorded);
    if (c.mode != kNotRecorded) EXPECT_EQ(info.PosixMode, c.mode);
    // These nodes record no owner: the volume's shows.
    EXPECT_EQ(info.PosixFlags & (FSP_POSIX_UID | FSP_POSIX_GID), 0u);
    // Times come from the snapshot, the offset applied; the root is dated when the snapshot
    // was taken.
    EXPECT_EQ(info.LastWriteTime, kFileTime);
    // The nodes record just a modification time, and it is shown for access and change as well.
    EXPECT_EQ(info.LastAccessTime, kFileTime);
    EXPECT_EQ(info.ChangeTime, kFileTime);
    FSP_FSCTL_FILE_INFO again{};
    EXPECT_EQ(fsGetFileInfo(volume, handle, &again), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&again, &info, sizeof info), 0);
    fsClose(volume, handle);
  }
}

// Each node's own permission bits, owner, group, times to the nanosecond and extended
// attributes, as its tree records them (here as the reference client writes them).
TEST_F(MountCallbacks, ShowsEachNodesOwnerModeTimesAndExtendedAttributes) {
  const auto base64 = [](const std::string& text) {
    return base64Encode(Bytes(text.begin(), text.end()));
  };
  const json attributes = json::array({
      {{"name", "user.note"}, {"value", base64("first")}},
      {{"name", "user.bin"}, {"value", base64(std::string("\0\x01\xFF", 3))}},
      {{"name", "security.selinux"}, {"value", base64("label")}},
      // The later of two values counts, as after a restore; an empty value is a value.
      {{"name", "user.note"}, {"value", base64("second")}},
      {{"name", "user.empty"}, {"value", nullptr}},
      // No name: no attribute.
      {{"name", ""}, {"value", base64("x")}},
      {{"value", base64("x")}},
  });
  // The mode's bit 23 has to come back as the set-user-id bit, giving 04755. The three times
  // differ in day, offset and fraction, so a mix-up between them or a missed offset shows.
  json setuid = {{"name", "tool"}, {"type", "file"}, {"mode", (1 << 23) | 0755},
                 {"uid", 1001}, {"gid", 1002}, {"size", 0},
                 {"mtime", "2024-03-05T10:20:30.123456789Z"},
                 {"atime", "2024-03-06T10:20:30.000000001+01:00"},
                 {"ctime", "2024-03-07T10:20:30.987654321Z"},
                 {"extended_attributes", attributes}};
  // The folder's bit 20 has to come back as the sticky bit, giving 01777. Its owner is recorded as
  // 0, which must count as recorded and not as absent.
  json sticky = dirNode("shared", repo.addTree({{"nodes", json::array()}}));
  sticky["mode"] = 0x80000000u | (1u << 20) | 0777u;
  sticky["uid"] = 0;
  sticky["gid"] = 100;
  // An owner without a group: the flags must report the one and not the other.
  json link = linkNode("link", "tool");
  link["mode"] = 0x08000000u | 0777u;
  link["uid"] = 1001;
  const std::string root = repo.addTree({{"nodes", {setuid, sticky, link, fileNode("plain", 0)}}});
  repo.flushPack();
  repo.writeIndex();
  // A second context on the same repository folder, with a volume tag of its own. The fixture's
  // context and index stay as they were.
  MountContext other;
  other.snapshotId =
      repo.writeSnapshot({{"time", "2024-01-02T03:04:05.000000042Z"}, {"tree", root}});
  other.repository = std::make_unique<ResticRepository>();
  ASSERT_TRUE(other.repository->open(dir.str(), "secret").ok);
  std::string error;
  ASSERT_TRUE(buildSnapshotIndex(other, &error)) << error;
  char otherTag = 0;
  FSP_FILE_SYSTEM* otherVolume = reinterpret_cast<FSP_FILE_SYSTEM*>(&otherTag);
  registerMountContext(otherVolume, &other);

  struct Case {
    std::u16string path;
    uint32_t flags;
    uint32_t mode, uid, gid;
    uint64_t mtime, atime, ctime;  // FILETIME
    uint8_t mtimeNs, atimeNs, ctimeNs;
  };
  // 2024-03-05T10:20:30 UTC and the days after; the snapshot's time.
  constexpr uint64_t day = 864000000000ULL;
  // The access time is 10:20:30 at +01:00 one day later, so an hour (36000000000 units of 100 ns)
  // is taken off. A fraction splits into units and a rest: .123456789 s is 1234567 units and 89
  // ns. The snapshot's 42 ns are less than one unit, so they appear in the rest alone.
  constexpr uint64_t t = 133541076300000000ULL;
  constexpr uint64_t taken = 133486382450000000ULL;
  const std::vector<Case> cases = {
      {u"/tool", FSP_POSIX_MODE | FSP_POSIX_UID | FSP_POSIX_GID, 04755, 1001, 1002,
       t + 1234567, t + day - 36000000000ULL, t + 2 * day + 9876543, 89, 1, 21},
      {u"/shared", FSP_POSIX_MODE | FSP_POSIX_UID | FSP_POSIX_GID, 01777, 0, 100, kFileTime,
       kFileTime, kFileTime, 0, 0, 0},
      // A link's mode is every link's; its owner is its own.
      {u"/link", FSP_POSIX_UID, 0, 1001, 0, kFileTime, kFileTime, kFileTime, 0, 0, 0},
      {u"/", 0, 0, 0, 0, taken, taken, taken, 42, 42, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wideToUtf8(c.path));
    FSP_FSCTL_FILE_INFO info{};
    ASSERT_EQ(fsGetFileInfoByName(otherVolume, c.path.c_str(), &info), STATUS_SUCCESS);
    EXPECT_EQ(info.PosixFlags, c.flags);
    // Mode, owner and group are compared where their flag is set. The zeros in the table for the
    // other cases are not checked.
    if (c.flags & FSP_POSIX_MODE) EXPECT_EQ(info.PosixMode, c.mode);
    if (c.flags & FSP_POSIX_UID) EXPECT_EQ(info.Uid, c.uid);
    if (c.flags & FSP_POSIX_GID) EXPECT_EQ(info.Gid, c.gid);
    EXPECT_EQ(info.LastWriteTime, c.mtime);
    EXPECT_EQ(info.LastWriteTimeNs, c.mtimeNs);
    EXPECT_EQ(info.LastAccessTime, c.atime);
    EXPECT_EQ(info.LastAccessTimeNs, c.atimeNs);
    EXPECT_EQ(info.ChangeTime, c.ctime);
    EXPECT_EQ(info.ChangeTimeNs, c.ctimeNs);
  }

  // Extended attributes: the names (each once, in stored order), then each value.
  const auto ea = [&](const char16_t* path, const char* name, size_t room, std::string* out) {
    std::string buffer(room, '\0');
    size_t size = room;
    const NTSTATUS status =
        fsGetEaByName(otherVolume, path, name, room == 0 ? nullptr : buffer.data(), &size);
    *out = status == STATUS_SUCCESS ? buffer.substr(0, size) : std::to_string(size);
    return status;
  };
  std::string got;
  std::string names;
  for (const char* name : {"user.note", "user.bin", "security.selinux", "user.empty"}) {
    // The list is made of names that each end in a zero byte: 10 + 9 + 17 + 11 = 47 bytes.
    // "user.note" counts once although it is stored twice, and the nameless entries are left out.
    names.append(name).push_back('\0');
  }
  EXPECT_EQ(ea(u"/tool", nullptr, 0, &got), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(got, std::to_string(names.size()));
  // One byte less than the list needs is refused, and the exact size below is enough.
  EXPECT_EQ(ea(u"/tool", nullptr, names.size() - 1, &got), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ea(u"/tool", nullptr, names.size(), &got), STATUS_SUCCESS);
  EXPECT_EQ(got, names);
  EXPECT_EQ(ea(u"/tool", "user.note", 64, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "second");
  // The value starts with a zero byte and fits its room exactly, so treating it as a C string
  // would lose it.
  EXPECT_EQ(ea(u"/tool", "user.bin", 3, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, std::string("\0\x01\xFF", 3));
  EXPECT_EQ(ea(u"/tool", "security.selinux", 64, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "label");
  // No room is enough for an empty value, so this succeeds where the same room was too small for
  // the list of names.
  EXPECT_EQ(ea(u"/tool", "user.empty", 0, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "");
  EXPECT_EQ(ea(u"/tool", "user.none", 64, &got), STATUS_NONEXISTENT_EA_ENTRY);
  EXPECT_EQ(ea(u"/plain", nullptr, 0, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "");
  // A file without attributes answers that the attribute does not exist, whereas a missing file is
  // reported as a missing name.
  EXPECT_EQ(ea(u"/plain", "user.note", 64, &got), STATUS_NONEXISTENT_EA_ENTRY);
  EXPECT_EQ(ea(u"/none", nullptr, 64, &got), STATUS_OBJECT_NAME_NOT_FOUND);
  // The other context is a local variable, so its registration has to end before it goes out of
  // scope.
  unregisterMountContext(otherVolume);
}

TEST_F(MountCallbacks, HandsOutTheSecurityRecordWhenItFits) {
  std::vector<uint8_t> descriptor(sizeof(MountSecurityRecord));
  // One byte short. The refused call writes the needed size back, and the next call uses that
  // value to fit exactly.
  size_t size = descriptor.size() - 1;
  EXPECT_EQ(fsGetSecurity(volume, nullptr, descriptor.data(), &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(MountSecurityRecord));
  EXPECT_EQ(fsGetSecurityByName(volume, u"/multi", nullptr, descriptor.data(), &size),
            STATUS_SUCCESS);
  MountSecurityRecord record{};
  std::memcpy(&record, descriptor.data(), sizeof record);
  EXPECT_EQ(record.Magic, kMountSecurityMagic);
  // The record names the user running the process as owner, with modes that grant reading and no
  // writing.
  EXPECT_EQ(record.Uid, ::getuid());
  EXPECT_EQ(record.FileMode, 0444u);
  EXPECT_EQ(record.DirectoryMode, 0555u);
  // The handle was null in the first call too and did no harm; it is the missing volume that makes
  // the parameters invalid.
  EXPECT_EQ(fsGetSecurity(nullptr, nullptr, descriptor.data(), &size), STATUS_INVALID_PARAMETER);
}

TEST_F(MountCallbacks, ListsChildrenInCodeUnitOrderUnderTheirStoredNames) {
  std::vector<std::u16string> expected = {u"Docs", u"link", u"multi", u"rawlink"};
  for (const std::string& name : kOddNames) expected.push_back(utf8ToWide(name));
  // Strings compare by 16-bit code unit, so capitals come before small letters, and "!", "#" and
  // "-" come before the dot.
  std::sort(expected.begin(), expected.end());
  // The root has no dot entries; a folder starts with them.
  EXPECT_EQ(listAll(u"/", 65536), expected);
  EXPECT_EQ(listAll(u"/Docs", 65536), (std::vector<std::u16string>{u".", u"..", u"A.txt"}));

  // A buffer that holds two entries: every call goes on exactly after its marker, the
  // children that sort before ".." included, until the end marker.
  int calls = 0;
  // The root has fourteen names, so at two per call the listing takes at least seven calls.
  EXPECT_EQ(listAll(u"/", 2 * 152, &calls), expected);
  EXPECT_GT(calls, 5);
  // One entry a call.
  EXPECT_EQ(listAll(u"/Docs", 150), (std::vector<std::u16string>{u".", u"..", u"A.txt"}));
}

TEST_F(MountCallbacks, MarkerDotDotStillListsNamesSortingBeforeIt) {
  void* handle = open(u"/Docs");
  std::vector<uint8_t> buffer(4096);
  // After "." come ".." and the file; after ".." comes the file alone. The dot entries have a
  // fixed place at the start, whatever the code unit order says.
  for (const char16_t* marker : {u".", u".."}) {
    uint32_t transferred = 0;
    ASSERT_EQ(fsReadDirectory(volume, handle, nullptr, marker, buffer.data(), 4096, &transferred),
              STATUS_SUCCESS);
    bool ended = false;
    std::vector<std::u16string> names;
    for (const auto& entry : test::parseDirectoryBuffer(buffer, transferred, &ended)) {
      names.push_back(entry.name);
    }
    EXPECT_TRUE(ended);
    const std::vector<std::u16string> expected =
        std::u16string(marker) == u"." ? std::vector<std::u16string>{u"..", u"A.txt"}
                                       : std::vector<std::u16string>{u"A.txt"};
    EXPECT_EQ(names, expected);
  }
  fsClose(volume, handle);

  handle = open(u"/");
  uint32_t transferred = 0;
  // The root lists no dot entries, but ".." is still taken as "before the first child". Searching
  // for the names greater than ".." would skip "!bang", "#hash" and "-dash".
  ASSERT_EQ(fsReadDirectory(volume, handle, nullptr, u"..", buffer.data(), 4096, &transferred),
            STATUS_SUCCESS);
  bool ended = false;
  const auto entries = test::parseDirectoryBuffer(buffer, transferred, &ended);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().name, u"!bang");
  fsClose(volume, handle);
}

TEST_F(MountCallbacks, RefusesListingAFileAndReadingAFolder) {
  void* file = open(u"/multi");
  void* folder = open(u"/Docs");
  std::vector<uint8_t> buffer(4096);
  // Starts at a value other than zero, so the zero expected below must have been written by the
  // callback.
  uint32_t transferred = 7;
  EXPECT_EQ(fsReadDirectory(volume, file, nullptr, nullptr, buffer.data(), 4096, &transferred),
            STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(fsRead(volume, folder, buffer.data(), 0, 10, &transferred), STATUS_FILE_IS_A_DIRECTORY);
  // Handles are ids carried in a pointer. This number was not handed out by an open, so it must be
  // refused, not followed as an address.
  void* unknown = reinterpret_cast<void*>(uintptr_t{999999});
  EXPECT_EQ(fsRead(volume, unknown, buffer.data(), 0, 10, &transferred), STATUS_FILE_CLOSED);
  EXPECT_EQ(fsReadDirectory(volume, unknown, nullptr, nullptr, buffer.data(), 4096, &transferred),
            STATUS_FILE_CLOSED);
  EXPECT_NE(traceLog().find("Read invalid handle ptr=999999"), std::string::npos);
  fsClose(volume, file);
  fsClose(volume, folder);
}

TEST_F(MountCallbacks, ReadsRangesAtAndAcrossChunkBoundariesAndPastTheEnd) {
  const Bytes whole = allChunks();
  struct Case {
    uint64_t offset;
    uint32_t length;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {0, 1000, 1000},    // exactly the first chunk
      {999, 2, 2},        // the last byte of one chunk and the first of the next
      {1000, 2000, 2000}, // exactly the middle chunk
      {500, 3000, 3000},  // across all three
      {2500, 4096, 1000}, // past the end: what there is
      {3499, 1, 1},       // the last byte
      {3500, 10, 0},      // at the end
      {9000, 10, 0},      // beyond it
      {0, 0, 0},
  };
  void* handle = open(u"/multi");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // The extra byte and the 0xEE filling show where the callback stopped writing. As no more than
    // the length is transferred, the byte after the data is always inside the buffer.
    std::vector<uint8_t> buffer(c.length + 1, 0xEE);
    uint32_t transferred = 77;
    // Reading at or beyond the end succeeds with nothing transferred; it is not reported as an
    // error.
    ASSERT_EQ(fsRead(volume, handle, buffer.data(), c.offset, c.length, &transferred),
              STATUS_SUCCESS);
    ASSERT_EQ(transferred, c.expected);
    // The offset is held to 3500 so that the case at 9000 does not move the iterator past the end
    // of the data. Nothing is compared there anyway.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + transferred,
                           whole.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(c.offset, 3500))));
    EXPECT_EQ(buffer[transferred], 0xEE) << "wrote past what it reported";
  }
  fsClose(volume, handle);
}

TEST_F(MountCallbacks, ReadFailsWithAnIoErrorWhenThePackIsGone) {
  // The trees lie in another pack and the index is already built, so opening the file still works
  // and the failure first shows when its content is read.
  fs::remove(fs::path(dir.str()) / "data" / dataPack.substr(0, 2) / dataPack);
  void* handle = open(u"/multi");
  std::vector<uint8_t> buffer(100);
  uint32_t transferred = 5;
  EXPECT_EQ(fsRead(volume, handle, buffer.data(), 0, 100, &transferred), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(transferred, 0u);
  fsClose(volume, handle);
}

TEST_F(MountCallbacks, AnswersLinkTargetsExactly) {
  std::vector<char16_t> target(64);
  // Sizes are in bytes both ways while the target is in 16-bit units: the room is 128 bytes, and
  // the ten characters of "Docs/A.txt" come back as 20.
  size_t size = target.size() * 2;
  ASSERT_EQ(fsGetReparsePoint(volume, nullptr, u"/link", target.data(), &size), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(target.data(), size / 2), u"Docs/A.txt");
  size = target.size() * 2;
  ASSERT_EQ(fsGetReparsePoint(volume, nullptr, u"/rawlink", target.data(), &size), STATUS_SUCCESS);
  // The byte 0xFF is not UTF-8, yet it survives the way into 16-bit text and back.
  EXPECT_EQ(wideToUtf8(std::u16string_view(target.data(), size / 2)), "t\xFF/x");
  // Room for two characters is refused, and the size is replaced by the 20 bytes needed.
  size = 4;
  EXPECT_EQ(fsGetReparsePoint(volume, nullptr, u"/link", target.data(), &size),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(fsGetReparsePoint(volume, nullptr, u"/multi", target.data(), &size),
            STATUS_NOT_A_REPARSE_POINT);
  EXPECT_EQ(fsGetReparsePoint(volume, nullptr, u"/none", target.data(), &size),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountCallbacks, RefusesEveryChange) {
  // The calls go through the function table, so they also check which function sits in which
  // entry.
  const FSP_FILE_SYSTEM_INTERFACE& table = mountInterface();
  void* handle = open(u"/multi");
  FSP_FSCTL_FILE_INFO info{};
  FSP_FSCTL_VOLUME_INFO volumeInfo{};
  uint32_t transferred = 0;
  char data[4] = {};
  const std::vector<std::pair<const char*, std::function<NTSTATUS()>>> changes = {
      {"SetVolumeLabel", [&] { return table.SetVolumeLabel(volume, u"x", &volumeInfo); }},
      {"Overwrite", [&] { return table.Overwrite(volume, handle, 0, false, 0, &info); }},
      {"Write", [&] { return table.Write(volume, handle, data, 0, 4, false, false, &transferred, &info); }},
      {"SetBasicInfo", [&] { return table.SetBasicInfo(volume, handle, 0, 1, 1, 1, 1, &info); }},
      {"SetFileSize", [&] { return table.SetFileSize(volume, handle, 0, false, &info); }},
      {"CanDelete", [&] { return table.CanDelete(volume, handle, u"/multi"); }},
      {"Rename", [&] { return table.Rename(volume, handle, u"/multi", u"/other", true); }},
      {"SetSecurity", [&] { return table.SetSecurity(volume, handle, 0, nullptr); }},
  };
  for (const auto& [name, change] : changes) {
    EXPECT_EQ(change(), STATUS_MEDIA_WRITE_PROTECTED) << name;
  }
  // Create opens what exists and creates nothing.
  void* created = nullptr;
  EXPECT_EQ(table.Create(volume, u"/new", 0, 0, 0, nullptr, 0, &created, &info),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(traceLog().find("Create NOT-FOUND raw='/new' norm='/new'"), std::string::npos);
  fsClose(volume, handle);
}

TEST_F(MountCallbacks, CloseDropsItsHandleAndRefusesForeignOrUnknownIds) {
  // Handles are counted for the whole process, so the checks compare with the count at the start.
  const size_t before = openHandleCount();
  void* first = open(u"/multi");
  void* second = open(u"/multi");
  EXPECT_NE(first, second);
  EXPECT_EQ(openHandleCount(), before + 2);

  char otherTag = 0;
  auto* other = reinterpret_cast<FSP_FILE_SYSTEM*>(&otherTag);
  // A close through a volume that does not own the handle is logged and ignored. The handle stays
  // open for its owner.
  fsClose(other, first);
  EXPECT_EQ(openHandleCount(), before + 2) << "another mount's Close changed nothing";
  fsClose(volume, first);
  // The second close finds no such handle and is logged as unknown. One handle has gone, not two.
  fsClose(volume, first);
  EXPECT_EQ(openHandleCount(), before + 1);
  std::vector<uint8_t> buffer(10);
  uint32_t transferred = 0;
  EXPECT_EQ(fsRead(volume, first, buffer.data(), 0, 10, &transferred), STATUS_FILE_CLOSED);

  // The log writes a handle as the decimal value of its pointer.
  const std::string id = std::to_string(reinterpret_cast<uintptr_t>(first));
  const std::string log = traceLog();
  EXPECT_NE(log.find("ERROR Close skip mismatched owner id=" + id), std::string::npos) << log;
  EXPECT_NE(log.find("TRACE Close OK id=" + id), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR Close skip unknown id=" + id), std::string::npos) << log;
  fsClose(volume, second);
  EXPECT_EQ(openHandleCount(), before);
}

TEST_F(MountCallbacks, ReportsVolumeSizesAndTheLabelCutTo31) {
  FSP_FSCTL_VOLUME_INFO info{};
  // The used bytes are those of the folders read so far: Docs is read here.
  listAll(u"/Docs", 4096);
  ASSERT_EQ(fsGetVolumeInfo(volume, &info), STATUS_SUCCESS);
  // multi, Docs/A.txt, the two link targets (10 and 4 bytes), nine odd names of 10 bytes.
  EXPECT_EQ(context.usedBytes.load(), 3500u + 10 + 10 + 4 + 90);
  // With few bytes used the volume shows 512 MiB in total, and the free space is what is left of
  // that.
  EXPECT_EQ(info.TotalSize, 536870912u);
  EXPECT_EQ(info.FreeSize, 536870912u - context.usedBytes.load());
  EXPECT_EQ(std::u16string(info.VolumeLabel, info.VolumeLabelLength / 2), u"Brimlow");

  // With 1 GiB used, the total is the used bytes plus 128 MiB, so that the volume still shows free
  // space.
  context.usedBytes = 1073741824;
  context.volumeLabel = std::u16string(40, u'L');
  ASSERT_EQ(fsGetVolumeInfo(volume, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.TotalSize, 1073741824u + 134217728u);
  EXPECT_EQ(info.FreeSize, 134217728u);
  // The length is in bytes: 31 characters of two bytes make 62, and the unit after them is the
  // closing zero.
  EXPECT_EQ(info.VolumeLabelLength, 62);
  EXPECT_EQ(info.VolumeLabel[31], 0);
  EXPECT_EQ(fsGetVolumeInfo(nullptr, &info), STATUS_INVALID_PARAMETER);
}

TEST_F(MountCallbacks, ReadsEachFolderOnlyWhenSomethingInItIsFirstAskedFor) {
  // Looks straight into the index without asking a callback, since a lookup by path could itself
  // read the folder. The lock is needed because the callbacks fill the same map.
  const auto indexed = [&](const std::u16string& key) {
    std::lock_guard<std::mutex> lock(context.nodesMutex);
    return context.nodes.count(key) == 1;
  };
  // The mount read the root's tree and nothing below it.
  EXPECT_EQ(context.folderReads, 1u);
  EXPECT_TRUE(indexed(u"/Docs"));
  EXPECT_FALSE(indexed(u"/Docs/A.txt"));
  const uint64_t usedAtMount = context.usedBytes.load();

  FSP_FSCTL_FILE_INFO info{};
  // Asking for a name inside Docs reads that folder, so the count goes from 1 to 2 and the used
  // bytes grow by the file's 10.
  EXPECT_EQ(fsGetFileInfoByName(volume, u"/Docs/A.txt", &info), STATUS_SUCCESS);
  EXPECT_EQ(info.FileSize, 10u);
  EXPECT_EQ(context.folderReads, 2u);
  EXPECT_EQ(context.usedBytes.load(), usedAtMount + 10);
  // Neither a name the folder lacks, nor its listing, nor a path below a file reads it again.
  EXPECT_EQ(fsGetFileInfoByName(volume, u"/Docs/none", &info), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(listAll(u"/Docs", 4096), (std::vector<std::u16string>{u".", u"..", u"A.txt"}));
  // "multi" is a file, so there is no tree to read below it and the name is simply not found.
  EXPECT_EQ(fsGetFileInfoByName(volume, u"/multi/x", &info), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(context.folderReads, 2u);
}

// A snapshot of many folders, one of whose trees is gone from the repository, mounted on its
// own: the rest of the snapshot answers, from several threads at once.
TEST(MountFolders, AFolderWhoseTreeIsGoneFailsAloneWhileOthersAreReadFromManyThreads) {
  test::TempDir dir;
  test::TempDir traceDir;
  setMountTraceFolderForTesting(traceDir.str());
  test::TestRepository repo{dir.str()};
  const std::string small = repo.addBlob("data", test::toBytes("0123456789"));
  std::vector<json> rootNodes;
  constexpr int kFolders = 40;
  for (int f = 0; f < kFolders; ++f) {
    std::vector<json> files;
    for (int i = 0; i < 20; ++i) {
      files.push_back(fileNode("file-" + std::to_string(i), 10, {small}));
    }
    rootNodes.push_back(dirNode("dir-" + std::to_string(f), repo.addTree({{"nodes", files}})));
  }
  repo.flushPack();
  // Packs are closed before and after this tree, so the file deleted below holds nothing but it.
  const std::string lost = repo.addTree({{"nodes", {fileNode("gone", 10, {small})}}});
  rootNodes.push_back(dirNode("lost", lost));
  const std::string lostPack = repo.flushPack();
  const std::string root = repo.addTree({{"nodes", rootNodes}});
  repo.flushPack();
  repo.writeIndex();
  // Deleted after the index was written, so the repository still lists the tree and the loss shows
  // when the folder is read.
  fs::remove(fs::path(dir.str()) / "data" / lostPack.substr(0, 2) / lostPack);

  MountContext context;
  context.snapshotId = repo.writeSnapshot({{"time", kTime}, {"tree", root}, {"paths", {"/src"}}});
  context.repository = std::make_unique<ResticRepository>();
  ASSERT_TRUE(context.repository->open(dir.str(), "secret").ok);
  std::string error;
  ASSERT_TRUE(buildSnapshotIndex(context, &error)) << error;
  ASSERT_TRUE(buildSecurityDescriptor(&context.securityDescriptor, &error)) << error;
  context.api.addDirInfo = test::runtimeAddDirInfo();
  char volumeTag = 0;
  FSP_FILE_SYSTEM* volume = reinterpret_cast<FSP_FILE_SYSTEM*>(&volumeTag);
  registerMountContext(volume, &context);

  // Each thread asks for every folder's files in its own order, so reads of the same folder
  // overlap.
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kFolders * 20; ++n) {
        // Each thread goes through all 40 folders, 20 files at a time, starting seven folders
        // after the one before it: at 0, 7, 14 and 21.
        const int f = (n / 20 + t * 7) % kFolders;
        const std::u16string path =
            utf8ToWide("/dir-" + std::to_string(f) + "/file-" + std::to_string(n % 20));
        FSP_FSCTL_FILE_INFO info{};
        if (fsGetFileInfoByName(volume, path.c_str(), &info) == STATUS_SUCCESS &&
            info.FileSize == 10) {
          ++found;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 4 * kFolders * 20);
  // 40 folders of 20 files of 10 bytes make 8000. A folder counted twice by overlapping reads
  // would push the sum higher.
  EXPECT_EQ(context.usedBytes.load(), uint64_t{kFolders} * 20 * 10);

  FSP_FSCTL_FILE_INFO info{};
  // The folder's own entry comes from the root's tree, so it can be looked up and opened although
  // its content is lost.
  EXPECT_EQ(fsGetFileInfoByName(volume, u"/lost", &info), STATUS_SUCCESS);
  // A lookup below the lost folder says the name does not exist, while listing the folder reports
  // a device error.
  EXPECT_EQ(fsGetFileInfoByName(volume, u"/lost/gone", &info), STATUS_OBJECT_NAME_NOT_FOUND);
  void* handle = nullptr;
  ASSERT_EQ(fsOpen(volume, u"/lost", 0, 0, &handle, &info), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(4096);
  uint32_t transferred = 0;
  EXPECT_EQ(fsReadDirectory(volume, handle, nullptr, nullptr, buffer.data(), 4096, &transferred),
            STATUS_IO_DEVICE_ERROR);
  fsClose(volume, handle);
  EXPECT_NE(test::readText(traceDir.str() + "/" + kMountTraceFileName)
                .find("ERROR Read folder failed path=/lost"),
            std::string::npos);

  // There is no fixture here, so the handles and the registration are removed by hand before the
  // local context is destroyed.
  removeHandlesOwnedBy(volume);
  unregisterMountContext(volume);
  setMountTraceFolderForTesting("");
}

}  // namespace
}  // namespace brimlow::mount
