#pragma once
// A path that tests put in place of a default location (the data folder, the key folder).
// Thread-safe: one mutex guards the value.

#include <filesystem>
#include <mutex>

namespace brimlow::platform {

class PathOverride {
 public:
  // Empty when no override is set.
  std::filesystem::path get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
  }
  void set(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
};

}  // namespace brimlow::platform
