#pragma once
// The first-run dialog. In three steps it asks for the repository folder, the repository
// password and a first folder to back up; on Finish it creates a new repository in a missing
// or empty folder, or proves the password against an existing repository, and stores the first
// settings through the task service. It closes only once the settings are stored (or when the
// user presses Escape, which stores nothing).
//
// The engine calls run synchronously on the GUI thread (RepositoryProbe.h), so the wizard does
// not respond while a key is derived.
//
// GUI thread only. The task service is not owned; widgets are owned through Qt's parent tree.

#include <functional>

#include <QDialog>

#include "ui/WindowDrag.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace brimlow {

class TaskService;

class SetupWizard : public QDialog {
  Q_OBJECT

 public:
  SetupWizard(TaskService* service, QWidget* parent = nullptr);
  ~SetupWizard() override;

  int step() const { return step_; }

  // How the main window runs the wizard on a first start: (service, parent) -> the dialog's
  // result. By default a SetupWizard's exec(); tests that build a window on an empty store put
  // their own answer in its place. An empty function restores the default.
  using FirstStartRunner = std::function<int(TaskService*, QWidget*)>;
  static int runFirstStart(TaskService* service, QWidget* parent);
  static void setFirstStartRunner(FirstStartRunner runner);

 public slots:
  void onNext();
  void onBack();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void buildUi();
  QWidget* buildPages(int step);
  void updateStep();
  void pickRepositoryFolder();
  void pickSourceFolder();
  void finish();
  // Warns with `text` and shows `step`.
  void refuse(const QString& text, int step);
  // Stores the first settings; false (after a warning) when the store could not be written.
  bool saveSettings(const QString& path, const QString& password, const QString& source);

  TaskService* service_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* stepLabel_ = nullptr;
  QLabel* titleLabel_ = nullptr;
  QPushButton* backButton_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  QPushButton* finishButton_ = nullptr;
  int step_ = 0;
  QLineEdit* repositoryEdit_ = nullptr;
  QPushButton* repositoryBrowse_ = nullptr;
  QLineEdit* passwordEdit_ = nullptr;
  QLineEdit* sourceEdit_ = nullptr;
  QPushButton* sourceBrowse_ = nullptr;
  WindowDrag drag_;
};

}  // namespace brimlow
