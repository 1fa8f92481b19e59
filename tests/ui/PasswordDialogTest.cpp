// The password dialog: both modes, the three checks in their order with their messages and
// focus, exact comparison, the eye buttons, and the ways to close it.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/PasswordDialog.h"

using brimlow::PasswordDialog;
using brimlow::test::child;

namespace {

// The designed size holds unless the laid-out contents need more height; nothing is clipped.
void expectDesignedSizeOrTaller(PasswordDialog& dialog, int designHeight) {
  // Showing the dialog makes its layout settle the size; on one already visible it changes
  // nothing, so the helper can be called again after the contents change.
  dialog.show();
  EXPECT_EQ(dialog.width(), 440);
  EXPECT_GE(dialog.height(), designHeight);
  auto* ok = child<QPushButton>(&dialog, "pwOkBtn");
  // The bottom edge of the OK button in the dialog's own coordinates: it must not lie below the
  // dialog's edge.
  EXPECT_LE(ok->mapTo(&dialog, QPoint(0, ok->height())).y(), dialog.height());
}

// All fields share one object name, so the tests tell them apart by the order findChildren
// returns: current, new, confirmation when changing; new, confirmation when setting. Creating them
// in another order would make the indexes below point at the wrong fields.
QList<QLineEdit*> fieldsOf(PasswordDialog& dialog) {
  return dialog.findChildren<QLineEdit*>("pwInput");
}

}  // namespace

TEST(PasswordDialog, SetModeHasTwoFieldsAndChangeModeThree) {
  PasswordDialog set(false);
  expectDesignedSizeOrTaller(set, 300);
  EXPECT_EQ(fieldsOf(set).size(), 2);
  EXPECT_EQ(child<QLabel>(&set, "pwTitleLabel")->text(), "Set Password");
  brimlow::test::saveScreenshot(&set, "password_set");

  PasswordDialog change(true);
  expectDesignedSizeOrTaller(change, 370);
  // Both dialogs are still shown here, so this compares laid-out heights: the third field must add
  // to it.
  EXPECT_GT(change.height(), set.height());
  EXPECT_EQ(fieldsOf(change).size(), 3);
  EXPECT_EQ(child<QLabel>(&change, "pwTitleLabel")->text(), "Change Password");
  for (QLineEdit* field : fieldsOf(change)) EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

TEST(PasswordDialog, ChecksInOrderAndNamesTheFieldToFix) {
  struct Case {
    const char* current;
    const char* fresh;
    const char* confirm;
    const char* message;  // null: accepted
    int focusField;       // 0 current, 1 new, 2 confirm
  };
  // The first rows fail several checks at once, and the message shows which one runs first: row
  // one breaks all three and row two the last two. Row three breaks only the last, by a trailing
  // blank, so the text is not trimmed before it is compared.
  const Case cases[] = {
      {"wrong", "", "x", "Current password is incorrect.", 0},
      {"Secret", "", "x", "New password cannot be empty.", 1},
      {"Secret", "next ", "next", "Passwords do not match.", 2},
      {"secret", "a", "a", "Current password is incorrect.", 0},  // letter case counts
      {"Secret", "   ", "   ", nullptr, 0},                      // blanks are a password
      {"Secret", "Secret", "Secret", nullptr, 0},                 // may stay the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + "|" + c.fresh + "|" + c.confirm);
    PasswordDialog dialog(true);
    // The password that the first field is checked against; it has to be set before OK is pressed.
    dialog.setCurrentPassword("Secret");
    dialog.show();
    const QList<QLineEdit*> fields = fieldsOf(dialog);
    fields[0]->setText(c.current);
    fields[1]->setText(c.fresh);
    fields[2]->setText(c.confirm);
    // click() runs the dialog's handler before it returns, so the outcome can be read right away
    // without exec().
    child<QPushButton>(&dialog, "pwOkBtn")->click();

    auto* error = child<QLabel>(&dialog, "pwErrorLabel");
    if (c.message == nullptr) {
      // A new dialog's result is 0, the same as Rejected, so Accepted can only come from this
      // click.
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_EQ(dialog.newPassword(), c.fresh);
      continue;
    }
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(error->isVisibleTo(&dialog));
    EXPECT_EQ(error->text(), c.message);
    // focusWidget() tells which child holds the focus within the dialog, even when its window is
    // not the active one.
    EXPECT_EQ(dialog.focusWidget(), fields[c.focusField]);
    EXPECT_TRUE(dialog.newPassword().isEmpty());
    // The current and the confirmation field are selected whole, ready to be typed again.
    if (c.focusField != 1) {
      EXPECT_EQ(fields[c.focusField]->selectedText(), fields[c.focusField]->text());
    }
  }
}

TEST(PasswordDialog, SetModeAcceptsMatchingFieldsAndShowsTheMismatch) {
  PasswordDialog dialog(false);
  dialog.show();
  const QList<QLineEdit*> fields = fieldsOf(dialog);
  // The two texts have the same length and differ only in which letters carry the dots, so a
  // comparison that ignored accents would wrongly accept them.
  fields[0]->setText("n3w-pässword");
  fields[1]->setText("n3w-passwörd");
  child<QPushButton>(&dialog, "pwOkBtn")->click();
  EXPECT_EQ(child<QLabel>(&dialog, "pwErrorLabel")->text(), "Passwords do not match.");
  expectDesignedSizeOrTaller(dialog, 300);  // the error line made room for itself
  brimlow::test::saveScreenshot(&dialog, "password_mismatch");

  // The same dialog is used again: a failed attempt must leave it open and able to accept the
  // corrected text.
  fields[1]->setText("n3w-pässword");
  child<QPushButton>(&dialog, "pwOkBtn")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.newPassword(), "n3w-pässword");
}

TEST(PasswordDialog, EyeButtonRevealsOnlyItsFieldWhileHeld) {
  PasswordDialog dialog(true);
  dialog.show();
  const QList<QLineEdit*> fields = fieldsOf(dialog);
  // The eye buttons are matched to the fields by index, so eyes[1] belongs to fields[1], the new
  // password.
  const QList<QPushButton*> eyes = dialog.findChildren<QPushButton*>("eyeButton");
  ASSERT_EQ(eyes.size(), 3);
  EXPECT_FALSE(eyes[1]->icon().isNull());

  // Press and release are sent apart, not as one click, so the state while the button is held can
  // be checked in between.
  QTest::mousePress(eyes[1], Qt::LeftButton);
  EXPECT_EQ(fields[1]->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(fields[0]->echoMode(), QLineEdit::Password);
  EXPECT_EQ(fields[2]->echoMode(), QLineEdit::Password);
  QTest::mouseRelease(eyes[1], Qt::LeftButton);
  EXPECT_EQ(fields[1]->echoMode(), QLineEdit::Password);
}

TEST(PasswordDialog, CancelCloseAndEscapeRejectAndKeepNoPassword) {
  const std::function<void(QWidget*)> answers[] = {
      [](QWidget* d) { child<QPushButton>(d, "pwCancelBtn")->click(); },
      [](QWidget* d) { child<QPushButton>(d, "pwCloseBtn")->click(); },
      [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); },
  };
  for (const auto& answer : answers) {
    PasswordDialog dialog(false);
    // Text is entered first, so that the empty newPassword() below shows that rejecting hands out
    // nothing, even though something had been typed.
    dialog.findChildren<QLineEdit*>("pwInput")[0]->setText("typed");
    brimlow::test::answerNextModal(answer);
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(dialog.newPassword().isEmpty());
  }
}
