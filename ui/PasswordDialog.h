#pragma once
// Asks for a new repository password, typed twice, and in change mode also for the current one,
// which it checks against the password its creator holds. It never touches the repository or
// the settings store: after an accepted exec() the creator reads newPassword().
//
// GUI thread only. The passwords it keeps are overwritten when it is destroyed.

#include <QString>

#include "ui/FramelessDialog.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace brimlow {

class PasswordDialog : public FramelessDialog {
  Q_OBJECT

 public:
  PasswordDialog(bool changeMode, QWidget* parent = nullptr);
  ~PasswordDialog() override;

  // The password the "Current Password" field must match (change mode).
  void setCurrentPassword(const QString& password);
  // The accepted new password; empty until OK succeeded.
  QString newPassword() const { return acceptedPassword_; }

 private slots:
  void onOkClicked();

 private:
  void buildUi();
  QLineEdit* addPasswordRow(QVBoxLayout* card, const QString& label);
  QPushButton* makeEyeButton(QLineEdit* edit);
  void fail(const QString& message, QLineEdit* field, bool selectAll);

  QLineEdit* currentEdit_ = nullptr;
  QLineEdit* newEdit_ = nullptr;
  QLineEdit* confirmEdit_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QString currentPassword_;
  QString acceptedPassword_;
  bool changeMode_ = false;
};

}  // namespace brimlow
