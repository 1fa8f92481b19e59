/*
 * Converts paths between Qt text and file-system bytes: fileSystemPath builds on pathBytes, and
 * pathText takes the native bytes back to text.
 */
#include "service/FileNames.h"

#include <QByteArray>
#include <QFile>

namespace brimlow {

std::string pathBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::filesystem::path fileSystemPath(const QString& path) {
  return std::filesystem::path(pathBytes(path));
}

QString pathText(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

}  // namespace brimlow
