#include "ui/RestoreTarget.h"

#include <QDir>
#include <QFileInfo>

namespace brimlow {

namespace {

// The folder with symbolic links resolved as far as it exists, so that a link into the
// repository is seen for what it is; the part that does not exist yet is kept as written.
QString resolved(const QString& path) {
  QString existing = QDir::cleanPath(path);
  QString rest;
  while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
    const qsizetype slash = existing.lastIndexOf('/');
    if (slash <= 0) return QDir::cleanPath(path);
    rest = existing.mid(slash) + rest;
    existing = existing.left(slash);
  }
  const QString canonical = QFileInfo(existing).canonicalFilePath();
  return QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest);
}

}  // namespace

QString restoreTargetRefusal(const QString& target, const QString& repositoryPath) {
  if (target.trimmed().isEmpty() || !QDir::isAbsolutePath(target))
    return QStringLiteral("Choose the restore target as a full folder path, such as %1.")
        .arg(QDir::homePath() + QStringLiteral("/Restore"));
  if (repositoryPath.isEmpty()) return {};
  const QString folder = resolved(target);
  const QString repository = resolved(repositoryPath);
  if (folder == repository || folder.startsWith(repository + '/'))
    return QStringLiteral(
        "The restore target lies inside the repository folder. Choose a folder outside it.");
  return {};
}

}  // namespace brimlow
