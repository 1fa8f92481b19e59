/*
 * Gives each test its own data and configuration folders inside a temporary directory, and on
 * request fills them with a repository, a small source tree and the settings that join the two.
 * SetUp has to run before that helper, because the settings store is built without a path of its
 * own.
 */
#include "UiServiceFixture.h"

#include <filesystem>

#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/DataFolder.h"
#include "service/ConfigStore.h"

namespace brimlow::test {

void UiServiceFixture::SetUp() {
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "config");
  config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_ / "config").string());
  platform::setDataFolder(dir_ / "data");
}

void UiServiceFixture::TearDown() {
  platform::setDataFolder({});
  config_.reset();
}

void UiServiceFixture::storeRepositoryAndSource(size_t bulkBytes) {
  auto vault = std::make_shared<ResticCredentialVault>();
  RepositoryConfig config;
  config.repositoryPath = repoPath();
  config.credentialId = "init";
  // The id must equal credentialId above, which is how the config refers to this password.
  vault->storePassword("init", u"secret");
  ResticRepositoryAccessor accessor(vault);
  // A fatal assertion leaves only this helper; the calling test carries on without sources or
  // settings.
  ASSERT_TRUE(accessor.initRepository(config).ok);

  std::filesystem::create_directories(sourcePath() + "/sub");
  writeFile(sourcePath() + "/notes.txt", std::string("first notes\n"));
  writeFile(sourcePath() + "/sub/café.txt", std::string(20000, 'c'));
  writeFile(sourcePath() + "/sub/data.bin", noiseBytes(bulkBytes, 7));

  ConfigStore store;
  AppSettings settings;
  settings.repoPath = QString::fromStdString(repoPath());
  settings.password = "secret";
  settings.sources = {QString::fromStdString(sourcePath())};
  settings.sourceExcludes = {"Standard"};
  ASSERT_TRUE(store.saveSettings(settings));
}

}  // namespace brimlow::test
