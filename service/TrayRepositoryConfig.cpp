/*
 * Derives both configuration fields from one folder path.
 */
#include "service/TrayRepositoryConfig.h"

#include <QFile>

namespace brimlow {

RepositoryConfig trayRepositoryConfig(const QString& repositoryPath) {
  RepositoryConfig config;
  config.repositoryPath = QFile::encodeName(repositoryPath).toStdString();
  // Uses the encoded path, so "/srv/repo" gives "tray:/srv/repo".
  config.credentialId = "tray:" + config.repositoryPath;
  return config;
}

}  // namespace brimlow
