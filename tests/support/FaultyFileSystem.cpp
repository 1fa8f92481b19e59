#include "tests/support/FaultyFileSystem.h"

namespace brimlow::test {

class FaultyFileSystem::File : public platform::WritableFile {
 public:
  File(std::unique_ptr<platform::WritableFile> inner, Step step, int err)
      : inner_(std::move(inner)), step_(step), err_(err) {}
  int append(const uint8_t* data, size_t size) override {
    if (step_ == Step::Append) return err_;
    return inner_->append(data, size);
  }
  int sync() override { return step_ == Step::Sync ? err_ : inner_->sync(); }
  int close() override {
    int rc = inner_->close();
    return step_ == Step::Close ? err_ : rc;
  }

 private:
  std::unique_ptr<platform::WritableFile> inner_;
  Step step_;
  int err_;
};

int FaultyFileSystem::createNewFile(const std::string& path,
                                    std::unique_ptr<platform::WritableFile>* file) {
  if (step_ == Step::Create) return err_;
  std::unique_ptr<platform::WritableFile> inner;
  if (int rc = platform::FileSystem::real().createNewFile(path, &inner); rc != 0) return rc;
  *file = std::make_unique<File>(std::move(inner), step_, err_);
  return 0;
}

int FaultyFileSystem::renameReplace(const std::string& from, const std::string& to) {
  if (step_ == Step::Rename) return err_;
  return platform::FileSystem::real().renameReplace(from, to);
}

int FaultyFileSystem::removeFile(const std::string& path) {
  ++removals_;
  return platform::FileSystem::real().removeFile(path);
}

}  // namespace brimlow::test
