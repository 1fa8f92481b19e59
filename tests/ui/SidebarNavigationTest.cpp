// The page buttons: exactly one selected, the signal only for a user's click on another button,
// and the "selected" property re-read by the style after each change.
#include <QSignalSpy>
#include <QToolButton>
#include <gtest/gtest.h>

#include "ui/SidebarNavigation.h"

using brimlow::SidebarNavigation;

namespace {

QList<QToolButton*> buttonsOf(SidebarNavigation& sidebar) {
  return sidebar.findChildren<QToolButton*>("sidebarNavItem");
}

// The index of the one button whose "selected" property is true; -1 when none or several are.
int selectedIndex(SidebarNavigation& sidebar) {
  int found = -1;
  const QList<QToolButton*> buttons = buttonsOf(sidebar);
  for (int i = 0; i < buttons.size(); ++i) {
    if (!buttons[i]->property("selected").toBool()) continue;
    if (found != -1) return -1;
    found = i;
  }
  return found;
}

}  // namespace

TEST(SidebarNavigation, BuildsFourButtonsWithTheFirstSelected) {
  SidebarNavigation sidebar;
  const QList<QToolButton*> buttons = buttonsOf(sidebar);
  ASSERT_EQ(buttons.size(), 4);
  const char* texts[] = {"Status", "Search Files", "Snapshots", "Settings"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i]->text(), texts[i]);
    EXPECT_FALSE(buttons[i]->icon().isNull());
    EXPECT_EQ(buttons[i]->isChecked(), i == 0);
  }
  EXPECT_EQ(selectedIndex(sidebar), 0);
  EXPECT_EQ(sidebar.width(), 160);
}

TEST(SidebarNavigation, ClickSelectsOneButtonAndEmitsOnlyForANewPage) {
  SidebarNavigation sidebar;
  QSignalSpy spy(&sidebar, &SidebarNavigation::currentIndexChanged);
  const QList<QToolButton*> buttons = buttonsOf(sidebar);

  buttons[2]->click();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.takeFirst().at(0).toInt(), 2);
  EXPECT_EQ(selectedIndex(sidebar), 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buttons[i]->isChecked(), i == 2);

  // Clicking the selected button again unchecks it (Qt's checkable logic) but it stays the
  // selected one: no signal, and the property keeps its highlight.
  buttons[2]->click();
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(selectedIndex(sidebar), 2);
  EXPECT_EQ(sidebar.currentIndex(), 2);

  buttons[1]->click();
  EXPECT_EQ(spy.count(), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buttons[i]->isChecked(), i == 1);
}

TEST(SidebarNavigation, SetCurrentIndexMovesTheSelectionSilentlyAndIgnoresBadIndexes) {
  SidebarNavigation sidebar;
  QSignalSpy spy(&sidebar, &SidebarNavigation::currentIndexChanged);
  for (int bad : {-1, 4, 0}) {
    sidebar.setCurrentIndex(bad);
    EXPECT_EQ(sidebar.currentIndex(), 0) << bad;
  }
  sidebar.setCurrentIndex(3);
  EXPECT_EQ(sidebar.currentIndex(), 3);
  EXPECT_EQ(selectedIndex(sidebar), 3);
  EXPECT_EQ(spy.count(), 0);
}
