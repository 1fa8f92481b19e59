#include "tests/support/FaultyFileSystem.h"

namespace brimlow::test {

class FaultyFileSystem::WriteFile : public platform::WritableFile {
 public:
  WriteFile(std::unique_ptr<platform::WritableFile> inner, FaultyFileSystem& owner,
            std::string path)
      : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}
  int append(const uint8_t* data, size_t size) override {
    if (owner_.fails(Step::Append, path_)) return owner_.err_;
    return inner_->append(data, size);
  }
  int sync() override { return owner_.fails(Step::Sync, path_) ? owner_.err_ : inner_->sync(); }
  int close() override {
    int rc = inner_->close();
    return owner_.fails(Step::Close, path_) ? owner_.err_ : rc;
  }

 private:
  std::unique_ptr<platform::WritableFile> inner_;
  FaultyFileSystem& owner_;
  std::string path_;
};

class FaultyFileSystem::ReadFile : public platform::ReadableFile {
 public:
  ReadFile(std::unique_ptr<platform::ReadableFile> inner, FaultyFileSystem& owner,
           std::string path)
      : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}
  int info(platform::FileInfo* info) override { return inner_->info(info); }
  int read(uint8_t* data, size_t size, size_t* got) override {
    if (owner_.fails(Step::Read, path_)) return owner_.err_;
    return inner_->read(data, size, got);
  }
  int readAt(uint64_t offset, uint8_t* data, size_t size) override {
    if (owner_.fails(Step::Read, path_)) return owner_.err_;
    return inner_->readAt(offset, data, size);
  }

 private:
  std::unique_ptr<platform::ReadableFile> inner_;
  FaultyFileSystem& owner_;
  std::string path_;
};

bool FaultyFileSystem::fails(Step step, const std::string& path) {
  if (step != step_ || path.find(pathPart_) == std::string::npos) return false;
  ++failures_;
  return true;
}

int FaultyFileSystem::openForReading(const std::string& path, platform::ReadAccess access,
                                     std::unique_ptr<platform::ReadableFile>* file) {
  if (fails(Step::Open, path)) return err_;
  std::unique_ptr<platform::ReadableFile> inner;
  if (int rc = ForwardingFileSystem::openForReading(path, access, &inner); rc != 0) return rc;
  *file = std::make_unique<ReadFile>(std::move(inner), *this, path);
  return 0;
}

int FaultyFileSystem::listFolder(const std::string& path,
                                 std::vector<platform::FolderEntry>* entries) {
  if (fails(Step::List, path)) return err_;
  return ForwardingFileSystem::listFolder(path, entries);
}

int FaultyFileSystem::stat(const std::string& path, platform::FileInfo* info) {
  if (fails(Step::Stat, path)) return err_;
  return ForwardingFileSystem::stat(path, info);
}

int FaultyFileSystem::lstat(const std::string& path, platform::FileInfo* info) {
  if (fails(Step::Stat, path)) return err_;
  return ForwardingFileSystem::lstat(path, info);
}

int FaultyFileSystem::createFolders(const std::string& path, bool* created,
                                    platform::Sharing sharing) {
  if (fails(Step::MakeFolder, path)) return err_;
  return ForwardingFileSystem::createFolders(path, created, sharing);
}

int FaultyFileSystem::createNewFile(const std::string& path,
                                    std::unique_ptr<platform::WritableFile>* file,
                                    platform::Sharing sharing) {
  if (fails(Step::Create, path)) return err_;
  std::unique_ptr<platform::WritableFile> inner;
  if (int rc = ForwardingFileSystem::createNewFile(path, &inner, sharing); rc != 0) return rc;
  *file = std::make_unique<WriteFile>(std::move(inner), *this, path);
  return 0;
}

int FaultyFileSystem::renameReplace(const std::string& from, const std::string& to) {
  if (fails(Step::Rename, to)) return err_;
  return ForwardingFileSystem::renameReplace(from, to);
}

int FaultyFileSystem::removeFile(const std::string& path) {
  ++removals_;
  return ForwardingFileSystem::removeFile(path);
}

}  // namespace brimlow::test
