// The message dialog: its three kinds, their buttons and answers, the keys, its fixed size and
// dragging by its surface.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/BrimlowDialog.h"

using brimlow::BrimlowDialog;
using brimlow::test::answerNextModal;
using brimlow::test::child;
using brimlow::test::saveScreenshot;
using brimlow::test::sendMouse;

namespace {

// Builds real dialogs, finds their widgets by object name and compares what they show or return
// with tables of cases. Tests of looks and dragging call show(), which returns at once, so the
// test can go on to read sizes, labels and positions. Tests of an answer call exec() or
// question(), which return only when the dialog closes, so the answer has to be armed with
// answerNextModal beforehand. Mouse input goes through sendMouse with positions in screen
// coordinates.
struct KindCase {
  int kind;
  const char* screenshot;
  QString glyph;
  const char* accent;
  bool question;
};

// ASSERT_NE returns from this helper alone: a missing button is reported by its name instead of
// being dereferenced, and the calling test runs on.
void clickButton(QWidget* dialog, const char* name) {
  auto* button = child<QPushButton>(dialog, name);
  ASSERT_NE(button, nullptr) << name;
  button->click();
}


}  // namespace

TEST(BrimlowDialog, EachKindShowsItsAccentGlyphAndButtons) {
  // The last row passes a number that is none of the named kinds: it must still give a usable box,
  // with an empty glyph and the plain OK button. Its null accent means that no colour is checked.
  const KindCase cases[] = {
      {BrimlowDialog::Information, "message_information", QString(QChar(0x2139)), "#4A84D8",
       false},
      {BrimlowDialog::Warning, "message_warning", QString(QChar(0x26A0)), "#D97514", false},
      {BrimlowDialog::Question, "message_question", "?", "#F08A24", true},
      {7, "message_unknown_kind", QString(), nullptr, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.screenshot);
    BrimlowDialog dialog(c.kind, "Backup", "The repository is ready: 12 snapshots, 3.4 GB.");
    dialog.show();
    // The message here is short enough for the base size; a longer one makes the box taller, as a
    // later test shows.
    EXPECT_EQ(dialog.size(), QSize(420, 190));
    EXPECT_EQ(child<QLabel>(&dialog, "bdTitleLabel")->text(), "Backup");
    EXPECT_EQ(child<QLabel>(&dialog, "bdGlyph")->text(), c.glyph);
    if (c.accent != nullptr) {
      EXPECT_TRUE(dialog.styleSheet().contains(c.accent));
    }
    // Both sides are booleans, so each row checks absence as well as presence: a question must
    // have Yes and No but no OK, and every other row the reverse.
    EXPECT_EQ(child<QPushButton>(&dialog, "bdOkBtn") != nullptr, !c.question);
    EXPECT_EQ(child<QPushButton>(&dialog, "bdYesBtn") != nullptr, c.question);
    EXPECT_EQ(child<QPushButton>(&dialog, "bdNoBtn") != nullptr, c.question);
    saveScreenshot(&dialog, c.screenshot);
  }
}

TEST(BrimlowDialog, QuestionIsTrueOnlyForYes) {
  struct Answer {
    const char* how;
    std::function<void(QWidget*)> answer;
    bool expected;
  };
  const Answer answers[] = {
      {"Yes", [](QWidget* d) { clickButton(d, "bdYesBtn"); }, true},
      {"No", [](QWidget* d) { clickButton(d, "bdNoBtn"); }, false},
      {"close button", [](QWidget* d) { clickButton(d, "bdCloseBtn"); }, false},
      {"Escape", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      // The first button to take focus is No, so Enter gives the safe answer.
      {"Enter", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Return); }, false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.how);
    // question() creates its dialog itself and blocks until it is closed, so the test never holds
    // the dialog; the armed function gets it as its argument.
    answerNextModal(a.answer);
    EXPECT_EQ(BrimlowDialog::question(nullptr, "Delete", "Remove the source?"), a.expected);
  }
}

TEST(BrimlowDialog, EnterAcceptsAndEscapeRejectsAnOkBox) {
  // Question is left out because it has no OK button to accept with.
  for (int kind : {BrimlowDialog::Information, BrimlowDialog::Warning}) {
    BrimlowDialog enter(kind, "Title", "Message");
    answerNextModal([](QWidget* d) { QTest::keyClick(d, Qt::Key_Return); });
    EXPECT_EQ(enter.exec(), QDialog::Accepted);

    // A second dialog, so that the result of the first exec() cannot pass for this one's.
    BrimlowDialog escape(kind, "Title", "Message");
    answerNextModal([](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); });
    EXPECT_EQ(escape.exec(), QDialog::Rejected);

    // The close button never turns into the default button that Enter presses.
    BrimlowDialog focused(kind, "Title", "Message");
    focused.show();
    auto* close = child<QPushButton>(&focused, "bdCloseBtn");
    // In a QDialog an auto-default button becomes the default one when it gets the focus, so this
    // is off, and the focus policy below also keeps Tab and clicks from focusing it.
    EXPECT_FALSE(close->autoDefault());
    EXPECT_EQ(close->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(child<QPushButton>(&focused, "bdOkBtn")->isDefault());
  }
}

TEST(BrimlowDialog, LongMessageWrapsAndTheBoxGrowsOnlyInHeightToShowItAll) {
  const QString message =
      "Backup failed: Source path not found. The folder /home/user/Documents/Projects/2026 "
      "could not be read, so no snapshot was written. Check that the drive is connected and "
      "that the folder still exists, then start the backup again.";
  BrimlowDialog dialog(BrimlowDialog::Warning, "Backup failed", message);
  dialog.show();
  // Lets pending layout and resize events run, so that the heights read below are the settled
  // ones.
  QApplication::processEvents();
  EXPECT_EQ(dialog.width(), 420);
  EXPECT_GT(dialog.height(), 190);
  auto* label = child<QLabel>(&dialog, "bdMessage");
  // Matters for the height check below: unwrapped text would need only one line of height and
  // could pass it while running off the side.
  EXPECT_TRUE(label->wordWrap());
  // Every wrapped line is inside the label: nothing is cut off at the bottom.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  saveScreenshot(&dialog, "message_long_text");
}

TEST(BrimlowDialog, DragsByItsSurfaceButNotByAButton) {
  BrimlowDialog dialog(BrimlowDialog::Information, "Title", "Message");
  // A known starting place makes the expected position after the drag a plain sum.
  dialog.move(100, 100);
  dialog.show();
  QApplication::processEvents();
  QWidget* body = child<QWidget>(&dialog, "bdBody");
  const QPoint start = body->mapToGlobal(QPoint(5, 5));

  sendMouse(body, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  // A move event has no button of its own, so the held button is given only in the last argument.
  sendMouse(body, QEvent::MouseMove, start + QPoint(30, 40), Qt::NoButton, Qt::LeftButton);
  // The dialog moves by exactly the pointer's distance: 100 + 30 = 130 across and 100 + 40 = 140
  // down.
  EXPECT_EQ(dialog.pos(), QPoint(130, 140));

  // A right-button drag does not move it.
  sendMouse(body, QEvent::MouseButtonRelease, start + QPoint(30, 40), Qt::LeftButton,
            Qt::NoButton);
  // The place the left drag ended at; neither the right-button drag nor the one on the button may
  // change it.
  const QPoint before = dialog.pos();
  sendMouse(body, QEvent::MouseButtonPress, start, Qt::RightButton, Qt::RightButton);
  sendMouse(body, QEvent::MouseMove, start + QPoint(50, 50), Qt::NoButton, Qt::RightButton);
  EXPECT_EQ(dialog.pos(), before);

  // The button takes its press itself, so the dialog never sees it.
  auto* ok = child<QPushButton>(&dialog, "bdOkBtn");
  // Mapped only now, after the dialog has moved, so the point really lies on the button.
  const QPoint onButton = ok->mapToGlobal(QPoint(3, 3));
  sendMouse(ok, QEvent::MouseButtonPress, onButton, Qt::LeftButton, Qt::LeftButton);
  sendMouse(ok, QEvent::MouseMove, onButton + QPoint(60, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(dialog.pos(), before);
}
