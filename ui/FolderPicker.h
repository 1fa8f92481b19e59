#pragma once
// The folder choosers of the Settings page and the setup wizard. The program asks Qt's own
// directory dialog (directories only); tests put a function in its place so that no dialog has
// to be driven.
//
// GUI thread only.

#include <functional>

#include <QString>

class QWidget;

namespace brimlow {

// (parent, caption, start folder) -> the chosen folder, empty when cancelled.
using FolderPickerFunction =
    std::function<QString(QWidget* parent, const QString& caption, const QString& start)>;

// Asks for a folder through the installed picker, else QFileDialog::getExistingDirectory.
QString pickFolder(QWidget* parent, const QString& caption, const QString& start);

// Installs `picker` in place of the dialog; an empty function restores the dialog.
void setFolderPicker(FolderPickerFunction picker);

}  // namespace brimlow
