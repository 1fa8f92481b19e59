/*
 * Runs work items directly on the calling thread and keeps a record of what they reported. The
 * observer set in the JobRun constructor pairs each status line with the percent stored at that
 * moment, and steps(), percents() and lines() read that record afterwards. The fixture stores a
 * password, has the init item make the repository, and then lends the same vault and config to
 * backup(), so later items open what the constructor made.
 */
#include "tests/service/JobTestSupport.h"

#include <algorithm>
#include <exception>

#include "maintenance/ResticRepositoryAccessor.h"
#include "service/JobWork.h"
#include "service/MaintenanceJobs.h"

namespace brimlow::test {

namespace fs = std::filesystem;

JobRun::JobRun() {
  // Every item stores its percent before it writes the line that goes with it.
  sink_.setObserver([this](std::string_view line) {
    steps_.push_back({percent_.load(), std::string(line)});
  });
}

// A cancelled item returns normally and so gives true; only an exception gives false. Nothing is
// reset between calls, so each item needs a JobRun of its own.
bool JobRun::run(const TaskWork& work) {
  try {
    work(&percent_, &cancel_, &sink_);
    return true;
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
}

std::vector<int> JobRun::percents() const {
  std::vector<int> out;
  for (const JobStep& step : steps_) out.push_back(step.percent);
  return out;
}

std::vector<std::string> JobRun::lines() const {
  std::vector<std::string> out;
  for (const JobStep& step : steps_) out.push_back(step.line);
  return out;
}

JobFixture::JobFixture() {
  EXPECT_TRUE(vault_->storePassword(config_.credentialId, u"secret").ok);
  JobRun init;
  EXPECT_TRUE(init.run(initRepositoryWork(vault_, config_))) << init.error();
}

std::string JobFixture::makeSource(const std::string& name, int files) {
  const fs::path folder = root_.path() / name;
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i) {
    writeFile(folder / ("f" + std::to_string(i) + ".txt"), "content of file " + std::to_string(i));
  }
  return folder.string();
}

std::shared_ptr<ResticCredentialVault> JobFixture::emptyVault() {
  return std::make_shared<ResticCredentialVault>();
}

std::string JobFixture::backup(const std::string& source) {
  BackupParams params;
  params.sourcePath = source;
  params.options.useParent = true;
  JobRun run;
  EXPECT_TRUE(run.run(makeBackupWork(vault_, config_, params))) << run.error();
  // The result line begins "Snapshot " and the id's first eight characters.
  const std::string prefix = run.line().substr(9, 8);
  // The files in snapshots/ are named by the full id, which the shortened one is matched against.
  for (const std::string& id : snapshotIds()) {
    if (id.compare(0, 8, prefix) == 0) return id;
  }
  ADD_FAILURE() << "no snapshot for " << run.line();
  return {};
}

std::vector<std::string> JobFixture::snapshotIds() const {
  std::vector<std::string> ids;
  // With the error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(repoPath_) / "snapshots", ec)) {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<fs::path> JobFixture::packFiles() const {
  std::vector<fs::path> packs;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(repoPath_) / "data")) {
    if (entry.is_regular_file()) packs.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes front() and comparisons repeatable.
  std::sort(packs.begin(), packs.end());
  return packs;
}

}  // namespace brimlow::test
