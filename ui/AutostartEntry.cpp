/*
 * Turns the start-at-login choice into a desktop entry file that is present or absent.
 * applyAutostart asks for the path first, then either removes the file or quotes the executable
 * and writes the entry; failures come back as false, with a text if the caller passed a place for
 * it.
 */
#include "ui/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>

#include "platform/UserFolders.h"
#include "service/FileNames.h"

namespace brimlow {

QString autostartEntryPath() {
  const std::filesystem::path config = platform::userConfigHome();
  if (config.empty()) return {};
  return pathText(config) + "/autostart/brimlow.desktop";
}

// Two layers of escaping, argument quoting first and string escaping second. For /a$b the loop
// gives "/a\$b" and the final replace gives "/a\\$b"; a % becomes %% and is untouched by the
// second layer.
QString desktopExecValue(const QString& executable) {
  QString quoted = "\"";
  for (const QChar c : executable) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return {};
    // Inside a quoted argument these four take a backslash; '%' would start a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec key is a string value, whose own escape character is the backslash as well.
  quoted.replace("\\", "\\\\");
  return quoted;
}

bool applyAutostart(bool enabled, const QString& executable, QString* error) {
  const QString path = autostartEntryPath();
  if (path.isEmpty()) {
    // Without a configuration folder there is nowhere the desktop would look for the entry.
    if (enabled && error) *error = "There is no configuration folder for a start-up entry.";
    return !enabled;
  }
  if (!enabled) {
    // exists() follows links and reports a dangling one as missing, so isSymLink() is asked too
    // and such a link is still removed.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return true;
    if (QFile::remove(path)) return true;
    if (error) *error = "Could not remove " + path;
    return false;
  }

  const QString exec = desktopExecValue(executable);
  // An empty executable is tested separately because it yields a pair of quotes, not an empty
  // value.
  if (exec.isEmpty() || executable.isEmpty()) {
    if (error) *error = "The program's path cannot be written into a start-up entry.";
    return false;
  }
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    if (error) *error = "Could not create " + QFileInfo(path).absolutePath();
    return false;
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    if (error) *error = "Could not write " + path + ": " + file.errorString();
    return false;
  }
  const QString entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Brimlow\n"
                        "Comment=Backups of your folders\n"
                        "Exec=" + exec + "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
  file.write(entry.toUtf8());
  // QSaveFile writes to a temporary file and remembers a failed write, so commit() reports it here
  // and the old entry stays in place.
  if (!file.commit()) {
    if (error) *error = "Could not write " + path + ": " + file.errorString();
    return false;
  }
  return true;
}

}  // namespace brimlow
