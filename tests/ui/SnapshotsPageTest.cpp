// The Snapshots page end to end against a real task service and repository: the grouped table
// with its counts, picking rows, the context menu, tag edits (keeping "protected", an unchanged
// OK, the new id followed by Restore), a snapshot re-tagged by the reference client, the mount
// buttons, the restore view with its tree, dry run and real restores and refused targets, and
// the compare of two snapshots.
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/ConfigStore.h"
#include "tests/interop/ResticPeer.h"
#include "service/TaskService.h"
#include "ui/SnapshotTableModel.h"
#include "ui/SnapshotsPage.h"

using brimlow::SnapshotsPage;
using brimlow::SnapshotTableModel;
using brimlow::TaskService;
using brimlow::test::answerNextModal;
using brimlow::test::child;
using brimlow::test::saveScreenshot;
using brimlow::test::waitUntil;

namespace fs = std::filesystem;

namespace {

// A repository with two sources and two backups of each; between them one file grew, one was
// renamed, one deleted and one added in the first source.
class SnapshotsPageTest : public brimlow::test::UiServiceFixture {
 protected:
  void SetUp() override {
    UiServiceFixture::SetUp();
    storeRepositoryAndSource(50000);
    fs::create_directories(secondSource());
    brimlow::test::writeFile(secondSource() + "/bild.txt", std::string("picture\n"));
    brimlow::ConfigStore store;
    brimlow::AppSettings settings;
    ASSERT_TRUE(store.loadSettings(settings));
    settings.sources << QString::fromStdString(secondSource());
    settings.sourceExcludes << "Standard";
    ASSERT_TRUE(store.saveSettings(settings));

    service_ = std::make_unique<TaskService>();
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    backUp();
    brimlow::test::writeFile(sourcePath() + "/notes.txt", std::string("first notes, longer\n"));
    fs::rename(sourcePath() + "/sub/café.txt", sourcePath() + "/sub/thé.txt");
    fs::remove(sourcePath() + "/sub/data.bin");
    brimlow::test::writeFile(sourcePath() + "/neu ü.txt", std::string("new\n"));
    backUp();
  }
  void TearDown() override {
    service_.reset();
    UiServiceFixture::TearDown();
  }

  std::string secondSource() const { return (dir_ / "Bilder").string(); }
  bool idle() const { return service_->progress().state == 0; }
  void backUp() {
    const size_t before = service_->snapshots().size();
    QTest::qWait(1100);  // two backups within one second would show the same time
    ASSERT_TRUE(service_->requestBackup());
    ASSERT_TRUE(waitUntil([&] { return idle() && service_->snapshots().size() == before + 2; },
                          60000));
  }
  std::unique_ptr<SnapshotsPage> openPage() {
    auto page = std::make_unique<SnapshotsPage>(brimlow::SnapshotsPageState{}, service_.get());
    page->resize(1040, 640);
    page->show();
    EXPECT_TRUE(waitUntil([&] { return page->snapshotRows().size() == 6; }));
    return page;
  }
  static QTableView* table(SnapshotsPage& page) {
    return child<QTableView>(&page, "snapshotTable");
  }
  // The row of the n-th snapshot (0 = first snapshot row from the top) of `source`.
  static int rowOf(SnapshotsPage& page, const std::string& source, int n) {
    const auto& rows = page.snapshotRows();
    for (int i = 0; i < rows.size(); ++i)
      if (!rows[i].isGroupHeader && rows[i].sourcePath == QString::fromStdString(source) &&
          n-- == 0)
        return i;
    return -1;
  }
  static void click(SnapshotsPage& page, int row, Qt::KeyboardModifiers modifiers = {}) {
    QTableView* view = table(page);
    const QRect cell = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, cell.center());
  }
  static QList<int> highlightedRows(SnapshotsPage& page) {
    QList<int> rows;
    for (const QModelIndex& index : table(page)->selectionModel()->selectedRows())
      rows << index.row();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static QString idAt(SnapshotsPage& page, int row) {
    return page.snapshotRows()[row].snapshotId;
  }
  // Chooses `entry` from the context menu of `row`; returns the entries it offered.
  static QStringList contextMenu(SnapshotsPage& page, int row, const QString& entry) {
    QStringList offered;
    QTimer::singleShot(200, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      QAction* chosen = nullptr;
      for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        offered << action->text();
        if (action->text() == entry) chosen = action;
      }
      if (chosen)
        menu->setActiveAction(chosen), QTest::keyClick(menu, Qt::Key_Return);
      else
        QTest::keyClick(menu, Qt::Key_Escape);
    });
    QTableView* view = table(page);
    page.onSnapshotContextMenu(view->visualRect(view->model()->index(row, 0)).center());
    return offered;
  }
  // Opens "Manage Tags..." on `row` and types `text` (or leaves the field when null).
  static QString editTags(SnapshotsPage& page, int row, const char* text, bool ok = true) {
    QString shown;
    answerNextModal([&](QWidget* dialog) {
      auto* edit = child<QLineEdit>(dialog, "btInput");
      shown = edit->text();
      if (text) edit->setText(QString::fromUtf8(text));
      child<QPushButton>(dialog, ok ? "btOkBtn" : "btCancelBtn")->click();
    });
    contextMenu(page, row, "Manage Tags...");
    return shown;
  }
  // Types `text` into the tag dialog of `row` and presses OK, for a change that fails: the
  // warning the page then shows (saved as `screenshot`).
  static QString failedTagEdit(SnapshotsPage& page, int row, const char* text,
                               const char* screenshot) {
    QString warning;
    answerNextModal([&](QWidget* dialog) {
      child<QLineEdit>(dialog, "btInput")->setText(text);
      QTimer::singleShot(0, [&] {
        answerNextModal([&](QWidget* message) {
          warning = child<QLabel>(message, "bdMessage")->text();
          saveScreenshot(message, screenshot);
          child<QPushButton>(message, "bdOkBtn")->click();
        });
      });
      child<QPushButton>(dialog, "btOkBtn")->click();
    });
    contextMenu(page, row, "Manage Tags...");
    return warning;
  }

  std::unique_ptr<TaskService> service_;
};

}  // namespace

TEST_F(SnapshotsPageTest, TableGroupsTheSnapshotsWithTheirCounts) {
  auto page = openPage();
  const auto& rows = page->snapshotRows();
  // One day, two sources: "Dokumente été" sorts after "Bilder", so its group comes first.
  ASSERT_EQ(rows.size(), 6);
  EXPECT_TRUE(rows[0].isGroupHeader);
  EXPECT_TRUE(rows[0].headerLabel.startsWith("TODAY  "));
  EXPECT_TRUE(rows[0].headerLabel.endsWith(QString::fromStdString(sourcePath())));
  EXPECT_TRUE(rows[3].isGroupHeader);
  EXPECT_TRUE(rows[3].headerLabel.endsWith(QString::fromStdString(secondSource())));
  EXPECT_GT(rows[1].timeText, rows[2].timeText);  // newest first within a group
  // The first backup of the first source found its three files new.
  EXPECT_EQ(rows[2].filesNew, 3);
  EXPECT_EQ(table(*page)->columnSpan(0, 0), 5);
  EXPECT_EQ(table(*page)->columnSpan(1, 0), 1);
  EXPECT_FALSE(child<QPushButton>(page.get(), "snapshotRestoreBtn")->isEnabled());
  saveScreenshot(page.get(), "snapshots_browse");
}

TEST_F(SnapshotsPageTest, ReloadThatShiftsRowsClearsTheOldSpans) {
  auto page = openPage();
  ASSERT_EQ(table(*page)->columnSpan(3, 0), 5);
  // A backup of the second source alone adds a row above its old header position.
  brimlow::ConfigStore store;
  brimlow::AppSettings settings;
  ASSERT_TRUE(store.loadSettings(settings));
  settings.sources = {QString::fromStdString(secondSource())};
  settings.sourceExcludes = {"Standard"};
  ASSERT_TRUE(store.saveSettings(settings));
  QTest::qWait(1100);
  ASSERT_TRUE(service_->requestBackup());
  ASSERT_TRUE(waitUntil([&] { return page->snapshotRows().size() == 7; }, 60000));
  for (int row = 0; row < 7; ++row)
    EXPECT_EQ(table(*page)->columnSpan(row, 0), page->snapshotRows()[row].isGroupHeader ? 5 : 1)
        << row;
}

TEST_F(SnapshotsPageTest, HighlightedRowsAreThePickTheActionsUse) {
  auto page = openPage();
  const int r1 = rowOf(*page, sourcePath(), 0), r2 = rowOf(*page, sourcePath(), 1),
            r3 = rowOf(*page, secondSource(), 0);
  auto* restore = child<QPushButton>(page.get(), "snapshotRestoreBtn");
  auto* mount = child<QPushButton>(page.get(), "snapshotMountBtn");
  auto* unmount = child<QPushButton>(page.get(), "snapshotUnmountBtn");
  const Qt::KeyboardModifiers plain{}, ctrl = Qt::ControlModifier;
  // Each step: the click, then the pick (in click order), which is what is highlighted, and
  // whether the one-snapshot actions are offered.
  struct Step {
    const char* what;
    int row;
    Qt::KeyboardModifiers modifiers;
    QList<int> picked;
  };
  const Step steps[] = {
      {"plain click", r1, plain, {r1}},
      {"Ctrl+click a second row", r2, ctrl, {r1, r2}},
      {"plain click a third row", r3, plain, {r3}},
      {"Ctrl+click adds", r2, ctrl, {r3, r2}},
      {"Ctrl+click a third drops the oldest", r1, ctrl, {r2, r1}},
      {"Ctrl+click a picked row takes it away", r1, ctrl, {r2}},
      {"plain click the picked row keeps it", r2, plain, {r2}},
      {"a header row changes nothing", 0, plain, {r2}},
      {"Ctrl+click again", r1, ctrl, {r2, r1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    click(*page, step.row, step.modifiers);
    QStringList ids;
    for (int row : step.picked) ids << idAt(*page, row);
    EXPECT_EQ(page->selectedSnapshotIds(), ids);
    QList<int> sorted = step.picked;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(highlightedRows(*page), sorted);
    EXPECT_EQ(restore->isEnabled(), step.picked.size() == 1);
    EXPECT_EQ(mount->isEnabled(), step.picked.size() == 1);
    EXPECT_FALSE(unmount->isEnabled());
  }
  // Keyboard and view shortcuts do not highlight anything by themselves.
  table(*page)->setFocus();
  QTest::keyClick(table(*page), Qt::Key_Down);
  QTest::keyClick(table(*page), Qt::Key_Space);
  QTest::keyClick(table(*page), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(highlightedRows(*page), QList<int>({std::min(r1, r2), std::max(r1, r2)}));
  saveScreenshot(page.get(), "snapshots_two_picked");

  // Two sources: the compare is refused with the warning, the view stays.
  QString warning;
  answerNextModal([&](QWidget* dialog) {
    warning = child<QLabel>(dialog, "bdMessage")->text();
    child<QPushButton>(dialog, "bdOkBtn")->click();
  });
  click(*page, r3, ctrl);
  EXPECT_EQ(contextMenu(*page, r3, "Compare"), QStringList({"Manage Tags...", "Compare"}));
  EXPECT_EQ(warning, "Only snapshots from the same backup source can be compared.");
  EXPECT_EQ(child<QStackedWidget>(page.get(), "snapshotsViewStack")->currentIndex(), 0);

  // A right-click outside the pick picks its row alone, so the menu offers what it shows.
  EXPECT_EQ(contextMenu(*page, r2, ""), QStringList({"Manage Tags..."}));
  EXPECT_EQ(page->selectedSnapshotIds(), QStringList({idAt(*page, r2)}));
  EXPECT_EQ(highlightedRows(*page), QList<int>({r2}));
}

TEST_F(SnapshotsPageTest, AMenuChoiceActsOnlyOnThePickItWasMadeFor) {
  auto page = openPage();
  const int newest = rowOf(*page, sourcePath(), 0), oldest = rowOf(*page, sourcePath(), 1);
  const QString newestId = idAt(*page, newest), oldestId = idAt(*page, oldest);
  click(*page, newest);
  click(*page, oldest, Qt::ControlModifier);
  // While the menu is open both snapshots get new ids (as a tag change elsewhere gives them)
  // and the page reloads: the old pick is gone when "Compare" is chosen.
  QTimer::singleShot(100, [&] {
    ASSERT_TRUE(service_->setSnapshotTags(newestId.toStdString(), {"x"}).ok);
    ASSERT_TRUE(service_->setSnapshotTags(oldestId.toStdString(), {"x"}).ok);
    page->loadRealSnapshots();
  });
  EXPECT_EQ(contextMenu(*page, newest, "Compare"), QStringList({"Manage Tags...", "Compare"}));
  EXPECT_TRUE(page->selectedSnapshotIds().isEmpty());
  EXPECT_TRUE(highlightedRows(*page).isEmpty());
  EXPECT_EQ(child<QStackedWidget>(page.get(), "snapshotsViewStack")->currentIndex(), 0);
  EXPECT_EQ(child<QLabel>(page.get(), "compareBaseId")->text(), QString(QChar(0x2014)));
}

// What OK in the tag dialog stores, from the tags the snapshot has: a new tag brings
// "protected", OK on the field as it was shown rewrites nothing (also when it showed nothing,
// the snapshot carrying only "protected"), and a field the user cleared removes every tag.
TEST_F(SnapshotsPageTest, TagEditsKeepProtectionAndRewriteOnlyWhatChanged) {
  auto page = openPage();
  struct Case {
    const char* what;
    QStringList before;  // set through the service first
    const char* shown;   // the field as the dialog opens
    const char* typed;   // null: left as shown
    bool ok;
    QStringList after;
    bool rewritten;  // a new id
  };
  const QStringList none;
  const Case cases[] = {
      {"a tag on an untagged snapshot", none, "", "weekly, a, b", true,
       {"protected", "weekly", "a", "b"}, true},
      {"protected stays first", {"protected", "weekly"}, "weekly", "weekly, keep", true,
       {"protected", "weekly", "keep"}, true},
      {"only protected, OK unchanged", {"protected"}, "", nullptr, true, {"protected"}, false},
      {"keep, protected, OK unchanged", {"keep", "protected"}, "keep", nullptr, true,
       {"keep", "protected"}, false},
      {"the same tags in another order", {"protected", "a", "b"}, "a, b", "b, a", true,
       {"protected", "a", "b"}, false},
      {"Cancel after typing", {"protected", "weekly"}, "weekly", "gone", false,
       {"protected", "weekly"}, false},
      {"cleared field", {"keep", "protected"}, "keep", "", true, none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int row = rowOf(*page, sourcePath(), 0);
    if (page->snapshotRows()[row].tagList != c.before) {
      std::vector<std::string> tags;
      for (const QString& tag : c.before) tags.push_back(tag.toStdString());
      ASSERT_TRUE(service_->setSnapshotTags(idAt(*page, row).toStdString(), tags).ok);
      page->loadRealSnapshots();
      row = rowOf(*page, sourcePath(), 0);
      ASSERT_EQ(page->snapshotRows()[row].tagList, c.before);
    }
    const QString before = idAt(*page, row);
    EXPECT_EQ(editTags(*page, row, c.typed, c.ok), c.shown);
    ASSERT_EQ(page->snapshotRows().size(), 6);
    row = rowOf(*page, sourcePath(), 0);
    EXPECT_EQ(page->snapshotRows()[row].tagList, c.after);
    EXPECT_EQ(page->snapshotRows()[row].tags, c.after.join(", "));
    EXPECT_EQ(idAt(*page, row) != before, c.rewritten);
  }
}

TEST_F(SnapshotsPageTest, ATagEditFollowsTheSnapshotToItsNewId) {
  auto page = openPage();
  int row = rowOf(*page, sourcePath(), 0);
  const QString first = idAt(*page, row);
  click(*page, row);
  editTags(*page, row, "offsite");
  row = rowOf(*page, sourcePath(), 0);
  const QString tagged = idAt(*page, row);
  EXPECT_NE(tagged, first);
  EXPECT_EQ(page->snapshotRows()[row].tagList, QStringList({"protected", "offsite"}));
  // The selection followed the snapshot to its new id and shows on its row.
  EXPECT_EQ(page->selectedSnapshotIds(), QStringList({tagged}));
  EXPECT_TRUE(table(*page)->selectionModel()->isRowSelected(row, {}));
  saveScreenshot(page.get(), "snapshots_tagged");

  // Restore acts on the id the snapshot has now.
  child<QPushButton>(page.get(), "snapshotRestoreBtn")->click();
  const QList<QLabel*> summary = page->findChildren<QLabel*>("restoreSummaryValue");
  EXPECT_EQ(summary[0]->text(), tagged);
  EXPECT_EQ(child<QStackedWidget>(page.get(), "snapshotsViewStack")->currentIndex(), 1);
}

// The reference client re-tags a snapshot the page lists, which gives it a new id: a tag change
// on the stale row says so and the list shows the new id; after another re-tag, the next visit
// of the page lists the new id by itself; after a third, the restore view of the stale row
// says so too.
TEST_F(SnapshotsPageTest, ASnapshotReTaggedByAnotherClientIsListedAgain) {
  BRIMLOW_REQUIRE_RESTIC();
  auto page = openPage();
  const brimlow::test::ResticPeer peer("secret");
  // The id the reference client lists for the snapshot that carries `tags`.
  const auto peerIdTagged = [&](const std::vector<std::string>& tags) {
    const auto listed = peer.snapshotsJson(repoPath());
    EXPECT_TRUE(listed.ok);
    for (const auto& snapshot : listed.value)
      if (snapshot.contains("tags") && snapshot["tags"] == tags)
        return snapshot["id"].get<std::string>();
    return std::string();
  };
  int row = rowOf(*page, sourcePath(), 0);
  const QString stale = idAt(*page, row);
  ASSERT_TRUE(peer.run(repoPath(), {"tag", "--add", "protected", stale.toStdString()}).ok());

  const QString warning = failedTagEdit(*page, row, "weekly", "snapshots_changed_outside");
  EXPECT_EQ(warning, "The snapshot was changed outside the program. The list has been reloaded.");
  ASSERT_EQ(page->snapshotRows().size(), 6);
  row = rowOf(*page, sourcePath(), 0);
  const QString retagged = idAt(*page, row);
  EXPECT_EQ(retagged.toStdString(), peerIdTagged({"protected"}));
  EXPECT_FALSE(page->isListed(stale));
  // The reference client's tags, not the ones typed on the stale row.
  EXPECT_EQ(page->snapshotRows()[row].tagList, QStringList({"protected"}));

  // Re-tagged again while the user is elsewhere: the next visit lists the new id.
  page->hide();
  ASSERT_TRUE(peer.run(repoPath(), {"tag", "--add", "offsite", retagged.toStdString()}).ok());
  page->show();
  ASSERT_TRUE(waitUntil([&] { return !page->isListed(retagged); }));
  row = rowOf(*page, sourcePath(), 0);
  EXPECT_EQ(idAt(*page, row).toStdString(), peerIdTagged({"protected", "offsite"}));
  EXPECT_EQ(page->snapshotRows()[row].tagList, QStringList({"protected", "offsite"}));
  EXPECT_EQ(page->snapshotRows().size(), 6);

  // Re-tagged once more: the restore view of the stale row says so instead of listing files,
  // and a restore of it is not queued.
  const QString shown = idAt(*page, row);
  ASSERT_TRUE(peer.run(repoPath(), {"tag", "--add", "daily", shown.toStdString()}).ok());
  click(*page, row);
  child<QPushButton>(page.get(), "snapshotRestoreBtn")->click();
  auto* contents = child<QTreeView>(page.get(), "snapshotContentsTree")->model();
  ASSERT_TRUE(waitUntil([&] { return contents->rowCount() == 1; }));
  EXPECT_EQ(contents->index(0, 0).data().toString(), warning);
  EXPECT_FALSE(page->isListed(shown));
  QString refusal;
  answerNextModal([&](QWidget* dialog) {
    refusal = child<QLabel>(dialog, "bdMessage")->text();
    child<QPushButton>(dialog, "bdOkBtn")->click();
  });
  child<QPushButton>(page.get(), "startRestoreBtn")->click();
  EXPECT_EQ(refusal, warning);
  EXPECT_EQ(service_->auditEntries().size(), 2);  // the two backups only
}

TEST_F(SnapshotsPageTest, RefusedTagChangeShowsAWarning) {
  auto page = openPage();
  const int row = rowOf(*page, sourcePath(), 0);
  const QString id = idAt(*page, row);
  // Another writer's live lock, as a backup of another client holds it.
  brimlow::test::writeFile(repoPath() + "/locks/" + std::string(64, '1'),
                           std::string("not a lock this client can read"));
  const QString warning = failedTagEdit(*page, row, "late", "snapshots_tag_refused");
  EXPECT_TRUE(warning.startsWith("The tags could not be changed: ")) << warning.toStdString();
  EXPECT_EQ(idAt(*page, rowOf(*page, sourcePath(), 0)), id);
}

TEST_F(SnapshotsPageTest, MountButtonsAndAFailedMount) {
  auto page = openPage();
  auto* mount = child<QPushButton>(page.get(), "snapshotMountBtn");
  auto* unmount = child<QPushButton>(page.get(), "snapshotUnmountBtn");
  EXPECT_FALSE(mount->isEnabled());
  click(*page, rowOf(*page, sourcePath(), 0));
  ASSERT_TRUE(mount->isEnabled());
  QString opened;
  SnapshotsPage::setFolderOpener([&](const QString& folder) { opened = folder; });
  // During a backup the service refuses; the page says so and gives the buttons back.
  ASSERT_TRUE(service_->requestBackup());
  QString warning;
  answerNextModal([&](QWidget* dialog) {
    warning = child<QLabel>(dialog, "bdMessage")->text();
    child<QPushButton>(dialog, "bdOkBtn")->click();
  });
  mount->click();
  EXPECT_FALSE(warning.isEmpty());
  EXPECT_TRUE(mount->isEnabled());
  EXPECT_TRUE(opened.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 60000));

  // Where the kernel lets us mount, the page says where and opens the folder.
  answerNextModal([&](QWidget* dialog) { child<QPushButton>(dialog, "bdOkBtn")->click(); });
  click(*page, rowOf(*page, sourcePath(), 0));
  mount->click();
  if (service_->isMounted()) {
    const QString folder = QString::fromStdString(service_->lastMountFolder());
    EXPECT_EQ(opened, folder);
    EXPECT_EQ(child<QLabel>(page.get(), "snapshotMountStatus")->text(),
              "Snapshot mounted at " + folder);
    // The buttons follow the mount at once, without another click.
    EXPECT_FALSE(mount->isEnabled());
    EXPECT_TRUE(unmount->isEnabled());
    saveScreenshot(page.get(), "snapshots_mounted");
    click(*page, rowOf(*page, sourcePath(), 1));
    EXPECT_FALSE(mount->isEnabled());
    EXPECT_TRUE(unmount->isEnabled());
    unmount->click();
    EXPECT_FALSE(service_->isMounted());
    EXPECT_TRUE(mount->isEnabled());
    EXPECT_FALSE(unmount->isEnabled());
    EXPECT_TRUE(child<QLabel>(page.get(), "snapshotMountStatus")->text().isEmpty());
  } else {
    EXPECT_FALSE(service_->lastMountError().empty());
  }
  SnapshotsPage::setFolderOpener({});
}

TEST_F(SnapshotsPageTest, RestoreViewTreeRestoresAndRefusals) {
  auto page = openPage();
  const int oldest = rowOf(*page, sourcePath(), 1);
  click(*page, oldest);
  // A keyboard move after the click changes the current row but not the snapshot restored.
  QTest::keyClick(table(*page), Qt::Key_Up);
  child<QPushButton>(page.get(), "snapshotRestoreBtn")->click();
  const QList<QLabel*> summary = page->findChildren<QLabel*>("restoreSummaryValue");
  EXPECT_EQ(summary[0]->text(), idAt(*page, oldest));
  EXPECT_EQ(summary[1]->text(), page->snapshotRows()[oldest].timeText);
  auto* target = child<QLineEdit>(page.get(), "snapshotDarkInput");
  EXPECT_EQ(target->text(), QString::fromStdString(sourcePath()));

  auto* tree = child<QTreeView>(page.get(), "snapshotContentsTree");
  auto* contents = qobject_cast<QStandardItemModel*>(tree->model());
  ASSERT_TRUE(waitUntil([&] { return contents->rowCount() > 0; }));
  tree->expandAll();
  // The tree's leaves: the source's three files with their sizes.
  QStringList leaves;
  std::function<void(QStandardItem*)> walk = [&](QStandardItem* item) {
    for (int r = 0; r < item->rowCount(); ++r) {
      QStandardItem* childItem = item->child(r, 0);
      if (childItem->hasChildren())
        walk(childItem);
      else
        leaves << childItem->text() + " " + (item->child(r, 1) ? item->child(r, 1)->text() : "-");
    }
  };
  walk(contents->invisibleRootItem());
  leaves.sort();
  EXPECT_EQ(leaves, QStringList({"café.txt 19.5 KB", "data.bin 48.8 KB", "notes.txt 12 B"}));
  saveScreenshot(page.get(), "snapshots_restore_view");

  // Refused targets: relative, and inside the repository.
  auto* start = child<QPushButton>(page.get(), "startRestoreBtn");
  for (const QString& refused :
       {QString("restored"), QString::fromStdString(repoPath() + "/data/out")}) {
    QString warning;
    answerNextModal([&](QWidget* dialog) {
      warning = child<QLabel>(dialog, "bdMessage")->text();
      child<QPushButton>(dialog, "bdOkBtn")->click();
    });
    target->setText(refused);
    start->click();
    EXPECT_FALSE(warning.isEmpty()) << refused.toStdString();
    EXPECT_EQ(start->text(), "Start Restore");
  }
  EXPECT_EQ(service_->auditEntries().size(), 2);  // the two backups only

  // A dry run writes nothing; its result is the job's line.
  const fs::path out = dir_ / "restored";
  target->setText(QString::fromStdString(out.string()));
  child<QComboBox>(page.get(), "snapshotFilterCombo")->setCurrentIndex(1);
  start->click();
  EXPECT_EQ(start->text(), "Restoring...");
  ASSERT_TRUE(waitUntil([&] { return idle() && service_->auditEntries().size() == 3; }, 60000));
  EXPECT_EQ(service_->auditEntries()[0].status, "done");
  EXPECT_FALSE(fs::exists(out / "notes.txt"));

  // The real restore of the oldest snapshot; "never" keeps a file that is already there.
  child<QComboBox>(page.get(), "snapshotFilterCombo")->setCurrentIndex(0);
  page->findChildren<QComboBox*>("snapshotFilterCombo")[1]->setCurrentIndex(2);
  fs::create_directories(out);
  brimlow::test::writeFile(out / "notes.txt", std::string("mine"));
  ASSERT_TRUE(waitUntil([&] { return start->text() == "Start Restore"; }));
  start->click();
  ASSERT_TRUE(waitUntil([&] { return idle() && service_->auditEntries().size() == 4; }, 60000));
  EXPECT_EQ(service_->auditEntries()[0].status, "done")
      << service_->auditEntries()[0].detail.toStdString();
  std::vector<fs::path> restored;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) restored.push_back(entry.path());
  ASSERT_EQ(restored.size(), 3u);
  for (const fs::path& file : restored) {
    if (file.filename() == "notes.txt")
      EXPECT_EQ(brimlow::test::readFile(file), "mine");
    else if (file.filename() == "café.txt")
      EXPECT_EQ(brimlow::test::readFile(file), std::string(20000, 'c'));
    else
      EXPECT_EQ(brimlow::test::readFile(file).size(), 50000u) << file;
  }
}

TEST_F(SnapshotsPageTest, EveryVisitOfTheRestoreViewStartsFromItsDefaults) {
  auto page = openPage();
  click(*page, rowOf(*page, sourcePath(), 0));
  auto* stack = child<QStackedWidget>(page.get(), "snapshotsViewStack");
  auto* target = child<QLineEdit>(page.get(), "snapshotDarkInput");
  const QList<QComboBox*> combos = page->findChildren<QComboBox*>("snapshotFilterCombo");
  ASSERT_EQ(combos.size(), 2);
  QComboBox* mode = combos[0];
  QComboBox* overwrite = combos[1];
  // Ways back into the view after the choices were changed: Back and "Restore..." again, and
  // leaving the page for another one and coming back while the view is open.
  const std::pair<const char*, std::function<void()>> returns[] = {
      {"Back, then Restore...",
       [&] {
         child<QPushButton>(page.get(), "restoreBackBtn")->click();
         child<QPushButton>(page.get(), "snapshotRestoreBtn")->click();
       }},
      {"another page, then back",
       [&] {
         page->hide();
         page->show();
       }},
  };
  child<QPushButton>(page.get(), "snapshotRestoreBtn")->click();
  ASSERT_EQ(stack->currentIndex(), 1);
  for (const auto& [how, reenter] : returns) {
    SCOPED_TRACE(how);
    target->setText("/somewhere/else");
    mode->setCurrentIndex(1);       // Dry-run (simulate)
    overwrite->setCurrentIndex(2);  // Never overwrite
    reenter();
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_EQ(target->text(), QString::fromStdString(sourcePath()));
    EXPECT_EQ(mode->currentText(), "Restore files");
    EXPECT_EQ(overwrite->currentText(), "If newer");
  }
}

TEST_F(SnapshotsPageTest, CompareCountsTheChangesBetweenTwoBackups) {
  auto page = openPage();
  const int newest = rowOf(*page, sourcePath(), 0), oldest = rowOf(*page, sourcePath(), 1);
  // The newer clicked first: the older one is still the base.
  click(*page, newest);
  click(*page, oldest, Qt::ControlModifier);
  contextMenu(*page, newest, "Compare");
  EXPECT_EQ(child<QStackedWidget>(page.get(), "snapshotsViewStack")->currentIndex(), 2);
  EXPECT_EQ(child<QLabel>(page.get(), "compareBaseId")->text(), idAt(*page, oldest));
  EXPECT_EQ(child<QLabel>(page.get(), "compareTargetId")->text(), idAt(*page, newest));
  auto* compare = child<QTableView>(page.get(), "compareTable")->model();
  const auto badges = [&] {
    QStringList counts;
    for (QLabel* label : page->findChildren<QLabel*>("compareBadgeNum")) counts << label->text();
    return counts;
  };
  // Until the diff is in, the view says so instead of showing counts of 0.
  EXPECT_EQ(badges(), QStringList(3, QString(QChar(0x2014))));
  ASSERT_TRUE(waitUntil([&] { return !compare->index(0, 1).data().toString().isEmpty(); }));
  EXPECT_EQ(badges(), QStringList({"2", "1", "2"}));  // added, modified, removed
  QStringList rows;
  for (int r = 0; r < compare->rowCount(); ++r)
    rows << compare->index(r, 1).data().toString() + " " +
                QFileInfo(compare->index(r, 0).data().toString()).fileName() + " " +
                compare->index(r, 2).data().toString();
  EXPECT_EQ(rows, QStringList({"Removed café.txt 19.5 KB", "Removed data.bin 48.8 KB",
                               QStringLiteral("Modified notes.txt 12 B \u2192 20 B"),
                               "Added neu ü.txt 4 B", "Added thé.txt 19.5 KB"}));
  saveScreenshot(page.get(), "snapshots_compare");
  child<QPushButton>(page.get(), "compareBackBtn")->click();
  EXPECT_EQ(child<QLabel>(page.get(), "headingTitle")->text(), "Snapshots");
  // Closed: the rows and the service's listings are let go.
  EXPECT_EQ(compare->rowCount(), 0);
  EXPECT_EQ(service_->compareResultA().files, nullptr);
  EXPECT_EQ(service_->compareResultB().files, nullptr);
}

TEST_F(SnapshotsPageTest, ASlowListingIsNotTakenForTheOtherSnapshots) {
  auto page = openPage();
  const int newest = rowOf(*page, sourcePath(), 0), oldest = rowOf(*page, sourcePath(), 1);
  // A listing of the newest snapshot that nobody asked the page for is delivered first.
  const uint64_t foreign = service_->requestListFiles(idAt(*page, newest).toStdString());
  ASSERT_TRUE(waitUntil([&] { return service_->snapshotFilesResult().ticket == foreign &&
                                     service_->snapshotFilesResult().status !=
                                         brimlow::DataResultStatus::Pending; }));
  click(*page, oldest);
  child<QPushButton>(page.get(), "snapshotRestoreBtn")->click();
  auto* contents =
      qobject_cast<QStandardItemModel*>(child<QTreeView>(page.get(), "snapshotContentsTree")->model());
  ASSERT_TRUE(waitUntil([&] { return contents->rowCount() > 0; }));
  QStringList names;
  std::function<void(QStandardItem*)> walk = [&](QStandardItem* item) {
    for (int r = 0; r < item->rowCount(); ++r) {
      names << item->child(r, 0)->text();
      walk(item->child(r, 0));
    }
  };
  walk(contents->invisibleRootItem());
  EXPECT_TRUE(names.contains("data.bin"));  // only the oldest snapshot has it
  EXPECT_FALSE(names.contains("thé.txt"));
}
