/*
 * Sends a folder request to a replaceable function kept in a function-local static, which starts
 * empty and so leaves the request to Qt's directory dialog.
 */
#include "ui/FolderPicker.h"

#include <QFileDialog>

namespace brimlow {

namespace {

FolderPickerFunction& installedPicker() {
  static FolderPickerFunction picker;
  return picker;
}

}  // namespace

QString pickFolder(QWidget* parent, const QString& caption, const QString& start) {
  if (installedPicker()) return installedPicker()(parent, caption, start);
  return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

void setFolderPicker(FolderPickerFunction picker) { installedPicker() = std::move(picker); }

}  // namespace brimlow
