/*
 * Classifies a folder with file system calls alone, and creates or opens a repository through the
 * engine with a password given for that one call. The engine calls each build a OneCallVault,
 * whose configuration and vault go to a temporary accessor and are released on return. Nothing is
 * kept between calls.
 */
#include "ui/RepositoryProbe.h"

#include <memory>
#include <string>
#include <system_error>

#include <filesystem>

#include <QDir>
#include <QFileInfo>

#include "core/Encoding.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticCredentialVault.h"
#include "maintenance/RepositoryConfig.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "service/FileNames.h"
#include "service/RepositoryCredential.h"

namespace brimlow {

namespace {

// A configuration for `path` and a vault of its own that holds `password` for it.
struct OneCallVault {
  // Must stay declared before config: members are initialized in declaration order, and config's
  // initializer stores the password in *vault.
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  RepositoryConfig config;

  OneCallVault(const QString& path, const QString& password)
      : config(storeRepositoryPassword(*vault, path, password, CredentialOwner::Setup)) {}
};

}  // namespace

FolderKind examineFolder(const QString& path, QString* error) {
  const std::filesystem::path folder = fileSystemPath(path);
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone is not
  // Missing: it exists here and ends as NotAFolder below.
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (error) *error = QString::fromStdString(ec.message());
    return FolderKind::Unreadable;
  }
  if (!std::filesystem::exists(status)) return FolderKind::Missing;

  // A link to a folder is a folder: the engine opens a repository through one.
  if (!std::filesystem::is_directory(std::filesystem::status(folder, ec))) {
    return FolderKind::NotAFolder;
  }
  // Counts every entry, dot-files included: the engine refuses any folder that holds one.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (error) *error = QString::fromStdString(ec.message());
    return FolderKind::Unreadable;
  }
  if (it == std::filesystem::directory_iterator()) return FolderKind::Empty;
  const std::string repository = pathToUtf8(folder);
  // Both must exist: a folder with "config" but no "keys" is Other. A failed lookup counts as
  // absent too.
  const bool hasConfig = std::filesystem::exists(utf8ToWidePath(configFilePath(repository)), ec);
  const bool hasKeys = std::filesystem::exists(utf8ToWidePath(keysFolder(repository)), ec);
  return hasConfig && hasKeys ? FolderKind::Repository : FolderKind::Other;
}

VoidResult createRepository(const QString& path, const QString& password) {
  const OneCallVault call(path, password);
  return ResticRepositoryAccessor(call.vault).initRepository(call.config);
}

ResticResult<RepositoryStats> testOpenRepository(const QString& path, const QString& password) {
  const OneCallVault call(path, password);
  return ResticRepositoryAccessor(call.vault).getRepositoryStats(call.config);
}

// Works on the text, without resolving links: started in /home/u, "docs/../repo/" becomes
// "/home/u/repo".
QString absoluteFolderPath(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace brimlow
