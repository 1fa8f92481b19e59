// The Status page: its texts without a service, the activity table's rows and colours, the
// clipboard copy, a backup run end to end through a real task service with the page following
// it, and the busy refusal shown in the message dialog.
#include <QApplication>
#include <QClipboard>
#include <QScopeGuard>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "ui/StatusPage.h"

using brimlow::StatusPage;
using brimlow::StatusPageState;
using brimlow::TaskService;
using brimlow::test::child;
using brimlow::test::saveScreenshot;
using brimlow::test::waitUntil;

namespace {

class StatusPageTest : public brimlow::test::UiServiceFixture {};

QStringList texts(StatusPage& page, const char* name) {
  QStringList result;
  for (QLabel* label : page.findChildren<QLabel*>(name)) result << label->text();
  return result;
}

QAbstractItemModel* activity(StatusPage& page) {
  return child<QTableView>(&page, "activityTable")->model();
}

bool idle(TaskService& service) { return service.progress().state == 0; }

}  // namespace

TEST(StatusPageState, StatusLineAndActivityFilter) {
  EXPECT_EQ(brimlow::statusPageStatusLine("Idle", ""), "Idle");
  EXPECT_EQ(brimlow::statusPageStatusLine("Backup", "12 files"), "Backup  -  12 files");
  for (const char* shown : {"Backup", "Check", "Prune", "Restore", "Forget", "Init", "Unlock"})
    EXPECT_TRUE(brimlow::isShownActivityType(shown)) << shown;
  for (const char* hidden : {"Index", "Refreshing", "backup", ""})
    EXPECT_FALSE(brimlow::isShownActivityType(hidden)) << hidden;
}

TEST(StatusPage, WithoutAServiceShowsItsInitialTextsAndDoesNothing) {
  StatusPage page(StatusPageState{}, nullptr);
  EXPECT_EQ(texts(page, "overviewValue"),
            QStringList({"", "Status: Idle", "Last backup: N/A"}));
  const QString dash(QChar(0x2014));
  EXPECT_EQ(texts(page, "metricValue"), QStringList({dash, dash, dash, dash, dash}));
  EXPECT_EQ(texts(page, "metricLabel"),
            QStringList({"Snapshots", "Files", "Original", "Stored", "Saved"}));
  child<QPushButton>(&page, "backupNowButton")->click();
  child<QPushButton>(&page, "quickCheckButton")->click();
  EXPECT_EQ(child<QPushButton>(&page, "backupNowButton")->text(), "Backup Now");
  EXPECT_EQ(child<QPushButton>(&page, "quickCheckButton")->text(), "Quick Check");
  page.setRepoPath("/srv/backups/repo");
  EXPECT_EQ(texts(page, "overviewValue").first(), "/srv/backups/repo");
}

TEST_F(StatusPageTest, ActivityShowsTheUsersJobsNewestFirstWithTheirColours) {
  {
    brimlow::ConfigStore store;
    store.addAuditEntry("2026-12-01 10:00:00", "Backup", "done", "Backed up 3 files", 65000);
    store.addAuditEntry("2026-12-01 10:01:05", "Index", "done", "Indexed", 1000);
    store.addAuditEntry("2026-12-01 10:30:00", "Backup", "incomplete",
                        "Backup incomplete: 2 entries could not be read (first: /home/u/x: "
                        "Permission denied)",
                        4000);
    store.addAuditEntry("2026-12-01 11:00:00", "Check", "failed", "Check failed: bad pack", 0);
    store.addAuditEntry("2026-12-01 12:00:00", "Prune", "cancelled", "", 2000);
  }
  TaskService service;
  StatusPage page(StatusPageState{}, &service);
  page.resize(980, 700);
  page.show();
  QAbstractItemModel* model = activity(page);
  ASSERT_TRUE(waitUntil([&] { return model->rowCount() > 0; }));

  ASSERT_EQ(model->rowCount(), 4);  // the index refresh is not one of the user's jobs
  struct Row {
    const char* type;
    const char* status;
    const char* duration;
    QColor foreground;
  };
  const Row rows[] = {{"Prune", "cancelled", "0:02", QColor(217, 152, 30)},
                      {"Check", "failed", "-", QColor(217, 92, 92)},
                      // A snapshot that lacks entries has the warning colour, not done's.
                      {"Backup", "incomplete", "0:04", QColor(217, 152, 30)},
                      {"Backup", "done", "1:05", QColor(45, 179, 107)}};
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(rows[r].type);
    EXPECT_EQ(model->index(r, 1).data().toString(), rows[r].type);
    EXPECT_EQ(model->index(r, 2).data().toString(), rows[r].status);
    EXPECT_EQ(model->index(r, 3).data().toString(), rows[r].duration);
    EXPECT_EQ(model->index(r, 2).data(Qt::ForegroundRole).value<QBrush>().color(),
              rows[r].foreground);
    EXPECT_EQ(model->index(r, 4).data(Qt::ToolTipRole), model->index(r, 4).data());
  }

  // A selected row stays selected across idle polls: the table is rebuilt only on change.
  auto* table = child<QTableView>(&page, "activityTable");
  table->selectRow(1);
  QTest::qWait(350);
  ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(table->selectionModel()->selectedRows().first().row(), 1);

  // A right-click copies the row's detail; an empty detail or empty space copies nothing.
  QApplication::clipboard()->setText("before");
  const auto rightClickRow = [&](int row) {
    emit table->customContextMenuRequested(table->visualRect(model->index(row, 0)).center());
  };
  rightClickRow(0);  // Prune, empty detail
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  emit table->customContextMenuRequested(QPoint(10, table->viewport()->height() - 5));
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  rightClickRow(1);
  EXPECT_EQ(QApplication::clipboard()->text(), "Check failed: bad pack");
  saveScreenshot(&page, "status_activity");
}

TEST_F(StatusPageTest, BackupNowRunsABackupAndThePageFollowsIt) {
  storeRepositoryAndSource(24u << 20);
  // The program's own font (wider than the test platform's default), as its labels meet it.
  const QFont before = QApplication::font();
  QApplication::setFont(QFont("Segoe UI", 13));
  const auto restoreFont = qScopeGuard([&] { QApplication::setFont(before); });
  TaskService service;
  service.initSearchIndex();
  StatusPage page(StatusPageState{}, &service);
  page.resize(980, 700);
  page.show();
  auto* backup = child<QPushButton>(&page, "backupNowButton");
  auto* check = child<QPushButton>(&page, "quickCheckButton");
  QLabel* status = page.findChildren<QLabel*>("overviewValue")[1];
  ASSERT_TRUE(waitUntil([&] { return idle(service); }));
  QTest::qWait(150);
  EXPECT_TRUE(backup->isEnabled());
  EXPECT_EQ(texts(page, "metricValue").first(), "N/A");  // an empty repository
  saveScreenshot(&page, "status_empty_repository");

  const int idleWidth = backup->width();
  EXPECT_EQ(check->width(), idleWidth);
  backup->click();
  EXPECT_EQ(backup->text(), "Backup Started");
  EXPECT_FALSE(backup->isEnabled());
  EXPECT_FALSE(check->isEnabled());
  // The new label fits its button, which kept its width.
  QApplication::processEvents();
  EXPECT_GE(backup->width(), backup->QPushButton::sizeHint().width());
  EXPECT_GE(backup->contentsRect().width(),
            backup->fontMetrics().horizontalAdvance(backup->text()));
  EXPECT_EQ(backup->width(), idleWidth);
  saveScreenshot(&page, "status_backup_started");

  // While busy, each poll shows the state's name and the job's line, decoded as UTF-8.
  QStringList lines;
  ASSERT_TRUE(waitUntil([&] {
    if (!lines.contains(status->text())) lines << status->text();
    return idle(service) && activity(page)->rowCount() == 1;
  }, 60000));
  bool sawBackupLine = false;
  for (const QString& line : lines) sawBackupLine |= line.startsWith("Backup  -  ");
  EXPECT_TRUE(sawBackupLine) << lines.join(" | ").toStdString();

  QTest::qWait(150);
  EXPECT_EQ(backup->text(), "Backup Now");
  EXPECT_TRUE(backup->isEnabled());
  EXPECT_TRUE(check->isEnabled());
  EXPECT_EQ(activity(page)->index(0, 1).data().toString(), "Backup");
  EXPECT_EQ(activity(page)->index(0, 2).data().toString(), "done")
      << activity(page)->index(0, 4).data().toString().toStdString();
  const QStringList metrics = texts(page, "metricValue");
  EXPECT_EQ(metrics[0], "1");
  EXPECT_EQ(metrics[1], "3");
  EXPECT_NE(metrics[2], "N/A");
  EXPECT_NE(texts(page, "overviewValue")[2], "N/A");  // the last backup's time
  saveScreenshot(&page, "status_after_backup");
}

TEST_F(StatusPageTest, NonAsciiStatusLineIsShownAsTheServiceWroteIt) {
  // Every file of the restore below puts its name into the status line; enough of them keep the
  // restore running across several of the page's polls.
  storeRepositoryAndSource();
  const std::string photos = sourcePath() + "/Fotografía ✓";
  std::filesystem::create_directories(photos);
  for (int i = 0; i < 6000; ++i)
    brimlow::test::writeFile(photos + "/Bild-" + std::to_string(i) + ".txt", std::to_string(i));
  TaskService service;
  StatusPage page(StatusPageState{}, &service);
  ASSERT_TRUE(waitUntil([&] { return idle(service); }));
  ASSERT_TRUE(service.requestBackup());
  ASSERT_TRUE(waitUntil([&] { return idle(service) && !service.snapshots().empty(); }, 60000));

  QTimer* poll = nullptr;
  for (QTimer* timer : page.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
    if (timer->interval() == 100) poll = timer;
  ASSERT_NE(poll, nullptr);
  QLabel* status = page.findChildren<QLabel*>("overviewValue")[1];
  int namedTicks = 0;
  int wrongTicks = 0;
  QObject::connect(poll, &QTimer::timeout, &page, [&] {
    const brimlow::TaskProgress now = service.progress();
    const QString line = now.messageText();
    if (now.state != static_cast<int>(brimlow::TaskState::Restore) || !line.contains("Fotografía ✓"))
      return;
    ++namedTicks;
    // The worker may have written the next file's line between the page's read and ours.
    if (!status->text().startsWith("Restore  -  Restoring: /") ||
        !status->text().contains("Fotografía ✓"))
      ++wrongTicks;
  });
  // A machine fast enough to restore everything between two polls gets another try.
  const QString id = QString::fromStdString(service.snapshots().front().id);
  for (int attempt = 0; attempt < 3 && namedTicks == 0; ++attempt) {
    const std::string target = (dir_ / ("restored" + std::to_string(attempt))).string();
    ASSERT_TRUE(service.requestRestore(id, QString::fromStdString(target), "overwrite", false));
    const auto restores = [&] {
      int count = 0;
      for (const brimlow::AuditEntry& entry : service.auditEntries())
        count += entry.type == "Restore" ? 1 : 0;
      return count;
    };
    ASSERT_TRUE(waitUntil([&] { return restores() > attempt && idle(service); }, 60000));
  }
  ASSERT_GT(namedTicks, 0);
  EXPECT_EQ(wrongTicks, 0);
  EXPECT_TRUE(waitUntil([&] { return activity(page)->index(0, 1).data() == "Restore"; }, 5000));
}

TEST_F(StatusPageTest, ARefusedRequestIsShownInTheMessageDialog) {
  storeRepositoryAndSource(24u << 20);
  TaskService service;
  StatusPage page(StatusPageState{}, &service);
  ASSERT_TRUE(waitUntil([&] { return idle(service); }));
  // A job queued behind the page's back, before its next poll disabled the buttons.
  ASSERT_TRUE(service.requestBackup());

  struct Case {
    void (StatusPage::*slot)();
    const char* message;
  };
  const Case cases[] = {{&StatusPage::onBackupNow, "Cannot start backup - service is busy"},
                        {&StatusPage::onQuickCheck, "Cannot start check - service is busy"}};
  for (const Case& c : cases) {
    QString shown;
    brimlow::test::answerNextModal([&](QWidget* dialog) {
      shown = child<QLabel>(dialog, "bdMessage")->text();
      saveScreenshot(dialog, "status_busy_refusal");
      child<QPushButton>(dialog, "bdOkBtn")->click();
    });
    (page.*c.slot)();
    EXPECT_EQ(shown, c.message);
  }
  ASSERT_TRUE(waitUntil([&] { return idle(service); }, 60000));
}
