// The tag editor: what tags() makes of the text, whether the text was changed, the ways to
// close it, and its fixed size.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/BrimlowTagDialog.h"

using brimlow::BrimlowTagDialog;
using brimlow::test::answerNextModal;
using brimlow::test::child;

// Exercises the tag editor through its single line edit, "btInput", and the values it gives back.
// The constructor joins a list with ", " into the field, and tags() splits the field's text at
// commas again, so most checks set one side and read the other. That needs no event loop; only the
// test of the ways to close runs exec(), with its answer armed first.
TEST(BrimlowTagDialog, SplitsTheTextIntoTrimmedNonEmptyTags) {
  struct Case {
    const char* text;
    QStringList expected;
  };
  // " a ,, b , c , " splits into " a ", "", " b ", " c " and " "; trimming and dropping the empty
  // ones leaves a, b, c. Repeated tags are kept, and so are spaces and colons inside a tag.
  const Case cases[] = {
      {"", {}},
      {"  , ,  ,", {}},
      {" a ,, b , c , ", {"a", "b", "c"}},
      {"work, work", {"work", "work"}},
      {"Photos 2026, trip:Lisboa, ünïcode", {"Photos 2026", "trip:Lisboa", "ünïcode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BrimlowTagDialog dialog({});
    child<QLineEdit>(&dialog, "btInput")->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(dialog.tags(), c.expected);
  }
}

TEST(BrimlowTagDialog, StartsWithTheJoinedTagsSelectedAndTellsWhetherTheyChanged) {
  BrimlowTagDialog dialog({"daily", "laptop"});
  auto* edit = child<QLineEdit>(&dialog, "btInput");
  EXPECT_EQ(edit->text(), "daily, laptop");
  // With everything selected, the first key typed replaces the old list.
  EXPECT_EQ(edit->selectedText(), "daily, laptop");
  EXPECT_FALSE(dialog.isChanged());
  EXPECT_EQ(dialog.tags(), QStringList({"daily", "laptop"}));

  edit->setText("daily");
  EXPECT_TRUE(dialog.isChanged());
  // Putting the first text back counts as unchanged: isChanged() goes by what the field holds now,
  // not by whether it was ever edited.
  edit->setText("daily, laptop");
  EXPECT_FALSE(dialog.isChanged());
}

TEST(BrimlowTagDialog, OkAndEnterAcceptCancelCloseAndEscapeReject) {
  struct Case {
    const char* how;
    std::function<void(QWidget*)> answer;
    int expected;
  };
  const Case cases[] = {
      {"OK", [](QWidget* d) { child<QPushButton>(d, "btOkBtn")->click(); }, QDialog::Accepted},
      {"Enter in the field",
       [](QWidget* d) { QTest::keyClick(child<QLineEdit>(d, "btInput"), Qt::Key_Return); },
       QDialog::Accepted},
      {"Cancel", [](QWidget* d) { child<QPushButton>(d, "btCancelBtn")->click(); },
       QDialog::Rejected},
      {"close", [](QWidget* d) { child<QPushButton>(d, "btCloseBtn")->click(); },
       QDialog::Rejected},
      {"Escape", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, QDialog::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    BrimlowTagDialog dialog({"a"});
    answerNextModal(c.answer);
    EXPECT_EQ(dialog.exec(), c.expected);
  }
}

TEST(BrimlowTagDialog, KeepsItsSizeWithALongTagList) {
  QStringList many;
  // Joined, the 40 tags make 588 characters, far more than fits across the field, so the size
  // check below would notice a dialog that grew with its text.
  for (int i = 0; i < 40; ++i) many << QString("tag-number-%1").arg(i);
  BrimlowTagDialog dialog(many);
  dialog.show();
  EXPECT_EQ(dialog.size(), QSize(440, 200));
  brimlow::test::saveScreenshot(&dialog, "tag_dialog");
}
