/*
 * Collects a new password in a modal form and accepts only when its checks pass. The constructor
 * builds the whole form at once, with a third field in change mode. A click on OK runs the checks
 * in onOkClicked(): a failed one goes through fail(), which shows the message and leaves the
 * dialog open, while success stores the text for newPassword() and then closes. In change mode the
 * creator must hand over the current password before the user can press OK.
 */
#include "ui/PasswordDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "service/SecretText.h"

namespace brimlow {

// changeMode_ is set in the initializer list because buildUi() reads it to choose the title and
// the number of fields. The taller 370 leaves room for the extra row.
PasswordDialog::PasswordDialog(bool changeMode, QWidget* parent)
    : FramelessDialog(parent, 440, changeMode ? 370 : 300), changeMode_(changeMode) {
  buildUi();
}

// The creator has to call newPassword() before this runs.
PasswordDialog::~PasswordDialog() {
  wipeSecret(currentPassword_);
  wipeSecret(acceptedPassword_);
}

void PasswordDialog::setCurrentPassword(const QString& password) { currentPassword_ = password; }

void PasswordDialog::buildUi() {
  setObjectName("passwordDialog");
  setStyleSheet(
      "QWidget#passwordDialog{background:#F4F1ED;}" +
      frameStyle("pw", "#F08A24", 16, "Card", "OkBtn", "CancelBtn") +
      "QLabel#pwFieldLabel{color:#5F6874;font-size:12px;font-weight:500;background:transparent;}"
      "QLineEdit#pwInput{border:1px solid #DDD3C8;border-radius:3px;padding:4px 10px;"
      "min-height:32px;background:#FFFDFC;color:#22272E;font-size:13px;}"
      "QLineEdit#pwInput:hover{border-color:#D2B18E;}"
      "QLineEdit#pwInput:focus{border-color:#F08A24;}"
      "QWidget#pwWarning{background:#FDF3E7;border:1px solid #E8D5B7;"
      "border-left:3px solid #F08A24;border-radius:3px;}"
      "QLabel#pwWarningLabel{color:#7B5C3D;font-size:12px;background:transparent;}"
      "QLabel#pwErrorLabel{color:#D95C5C;font-size:12px;font-weight:600;background:#FDEDED;"
      "border:1px solid #EFCACA;border-radius:3px;padding:6px 10px;}");

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(buildTitleBar("pw", changeMode_ ? "Change Password" : "Set Password"));

  auto* card = new QWidget(this);
  card->setObjectName("pwCard");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(28, 24, 28, 20);
  column->setSpacing(14);
  // In set mode currentEdit_ stays null, so code that uses it must test changeMode_ first.
  if (changeMode_) currentEdit_ = addPasswordRow(column, "Current Password");
  newEdit_ = addPasswordRow(column, "New Password");
  confirmEdit_ = addPasswordRow(column, "Confirm Password");

  errorLabel_ = new QLabel(card);
  errorLabel_->setObjectName("pwErrorLabel");
  errorLabel_->setWordWrap(true);
  // A hidden widget takes no room in a layout, so the form starts without a gap here.
  errorLabel_->hide();
  column->addWidget(errorLabel_);

  auto* warning = new QWidget(card);
  warning->setObjectName("pwWarning");
  auto* warningRow = new QHBoxLayout(warning);
  warningRow->setContentsMargins(12, 10, 12, 10);
  auto* warningLabel = new QLabel(
      QString(QChar(0x26A0)) +
          "  Cannot be recovered if lost. Without the password, your backup data will be "
          "permanently inaccessible.",
      warning);
  warningLabel->setObjectName("pwWarningLabel");
  warningLabel->setWordWrap(true);
  warningRow->addWidget(warningLabel);
  column->addWidget(warning);
  column->addStretch();

  connect(addCancelOkRow(column, "pw"), &QPushButton::clicked, this, &PasswordDialog::onOkClicked);
  root->addWidget(card, 1);
  // Comes last, when every row is in the layout; fail() repeats it once the error label adds its
  // height.
  fitHeightToContents();
}

// The widgets start as children of the dialog; the card's layout reparents them to the card when
// it takes them.
QLineEdit* PasswordDialog::addPasswordRow(QVBoxLayout* card, const QString& label) {
  auto* caption = new QLabel(label, this);
  caption->setObjectName("pwFieldLabel");
  card->addWidget(caption);
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  auto* edit = new QLineEdit(this);
  edit->setObjectName("pwInput");
  edit->setEchoMode(QLineEdit::Password);
  row->addWidget(edit, 1);
  row->addWidget(makeEyeButton(edit));
  card->addLayout(row);
  return edit;
}

QPushButton* PasswordDialog::makeEyeButton(QLineEdit* edit) {
  auto* button = new QPushButton(this);
  button->setObjectName("eyeButton");
  button->setFixedSize(30, 30);
  button->setCursor(Qt::PointingHandCursor);
  button->setIconSize(QSize(20, 14));
  // Push buttons in a QDialog are auto-default, so without this Enter in a field could press the
  // eye instead of OK.
  button->setAutoDefault(false);
  button->setStyleSheet(
      "QPushButton{background:transparent;border:none;}"
      "QPushButton:hover{background:#F0ECE1;border-radius:3px;}");

  QPixmap eye(20, 14);
  eye.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is turned into an icon; a pixmap should
    // not be copied while it is being painted on.
    QPainter painter(&eye);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor grey(139, 148, 160);
    painter.setPen(QPen(grey, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(1, 1, 18, 12));
    painter.setPen(Qt::NoPen);
    painter.setBrush(grey);
    painter.drawEllipse(QRectF(7, 3, 6, 8));
  }
  button->setIcon(QIcon(eye));
  // The text shows only while the button is held down.
  connect(button, &QPushButton::pressed, edit, [edit] { edit->setEchoMode(QLineEdit::Normal); });
  // With the edit as context object, Qt drops the connection when the edit is destroyed, so the
  // captured pointer is not used after that.
  connect(button, &QPushButton::released, edit,
          [edit] { edit->setEchoMode(QLineEdit::Password); });
  return button;
}

// Refits the height after the label is shown, since a wrapped message can need several lines.
// Selecting the text lets the user type over a wrong entry at once.
void PasswordDialog::fail(const QString& message, QLineEdit* field, bool selectAll) {
  errorLabel_->setText(message);
  errorLabel_->show();
  fitHeightToContents();
  field->setFocus(Qt::OtherFocusReason);
  if (selectAll) field->selectAll();
}

// Stops at the first failed check, so one message shows at a time: with a wrong current password
// and an empty new one, only the first is reported.
void PasswordDialog::onOkClicked() {
  if (changeMode_ && currentEdit_->text() != currentPassword_) {
    fail("Current password is incorrect.", currentEdit_, true);
    return;
  }
  // The text is not trimmed, so a single space counts as a password.
  if (newEdit_->text().isEmpty()) {
    fail("New password cannot be empty.", newEdit_, false);
    return;
  }
  if (confirmEdit_->text() != newEdit_->text()) {
    fail("Passwords do not match.", confirmEdit_, true);
    return;
  }
  // Stored before accept(), so the creator finds it as soon as exec() returns.
  acceptedPassword_ = newEdit_->text();
  accept();
}

}  // namespace brimlow
