// The Search Files page against a real task service, repository and search index: the
// debounce, the index states and how the status line follows the index without a search, hits
// for a fragment, a name's history across snapshots, and an old version opened through a
// replaced opener with exactly that version's bytes.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/TaskService.h"
#include "ui/SearchFilesPage.h"

using brimlow::SearchFilesPage;
using brimlow::TaskService;
using brimlow::test::child;
using brimlow::test::saveScreenshot;
using brimlow::test::waitUntil;

namespace {

class SearchFilesPageTest : public brimlow::test::UiServiceFixture {
 protected:
  bool idle() const { return service_->progress().state == 0; }
  void backUp() {
    const size_t before = service_->snapshots().size();
    QTest::qWait(1100);
    ASSERT_TRUE(service_->requestBackup());
    // The index refresh follows the backup; both must be over.
    ASSERT_TRUE(waitUntil([&] {
      return idle() && service_->snapshots().size() == before + 1 &&
             service_->searchIndexStats().snapshotCount == before + 1;
    }, 60000));
  }
  // A repository with one source, its service, and the page on it once the service is idle.
  std::unique_ptr<SearchFilesPage> startWithPage() {
    storeRepositoryAndSource(3000);
    service_ = std::make_unique<TaskService>();
    service_->initSearchIndex();
    EXPECT_TRUE(waitUntil([&] { return idle(); }));
    auto page = std::make_unique<SearchFilesPage>(service_.get());
    page->resize(1040, 640);
    page->show();
    return page;
  }
  QString status(SearchFilesPage& page) {
    return child<QLabel>(&page, "searchStatusLabel")->text();
  }
  std::unique_ptr<TaskService> service_;
};

QStringList column(QAbstractItemModel* model, int col) {
  QStringList result;
  for (int r = 0; r < model->rowCount(); ++r) result << model->index(r, col).data().toString();
  return result;
}

}  // namespace

TEST(SearchFilesPage, WithoutAServiceShowsTheNotBuiltLine) {
  SearchFilesPage page(nullptr);
  EXPECT_EQ(child<QLabel>(&page, "searchStatusLabel")->text(),
            QStringLiteral("Search index: not built \u2014 click Build Index to enable search"));
  child<QLineEdit>(&page, "searchInput")->setText("x");
  child<QPushButton>(&page, "searchPrimaryBtn")->click();
  child<QPushButton>(&page, "buildIndexBtn")->click();
  EXPECT_EQ(child<QLabel>(&page, "fileResultsCount")->text(), "0 items");
}

TEST_F(SearchFilesPageTest, SearchesListsVersionsAndOpensAnOldOne) {
  auto page = startWithPage();
  EXPECT_EQ(status(*page),
            QStringLiteral("Index not built \u2014 click Build Index to enable search"));
  auto* input = child<QLineEdit>(page.get(), "searchInput");
  input->setText("notes");
  child<QPushButton>(page.get(), "searchPrimaryBtn")->click();
  EXPECT_EQ(status(*page), QStringLiteral("Index not ready \u2014 click Build Index first"));
  EXPECT_EQ(child<QLabel>(page.get(), "searchStatusLabel")->property("state").toString(),
            "warning");

  backUp();
  brimlow::test::writeFile(sourcePath() + "/notes.txt", std::string("second notes, longer\n"));
  backUp();

  // Typing searches only once the keys have rested for 250 ms.
  auto* results = child<QTableView>(page.get(), "fileResultsTable")->model();
  input->clear();
  QTest::keyClicks(input, "note");
  QTest::qWait(100);
  EXPECT_EQ(results->rowCount(), 0);
  ASSERT_TRUE(waitUntil([&] { return results->rowCount() == 1; }, 2000));
  EXPECT_TRUE(column(results, 0)[0].endsWith("/notes.txt"));
  EXPECT_EQ(column(results, 1)[0], "21 B");
  EXPECT_EQ(status(*page), "1 results for \"note\"");
  EXPECT_EQ(child<QLabel>(page.get(), "fileResultsCount")->text(), "1 items");

  // The name's history: both snapshots, newest first, the first selected.
  child<QTableView>(page.get(), "fileResultsTable")->selectRow(0);
  auto* versionsTable = child<QTableView>(page.get(), "snapshotVersionsTable");
  auto* versions = versionsTable->model();
  ASSERT_EQ(versions->rowCount(), 2);
  EXPECT_EQ(column(versions, 1), QStringList({"21 B", "12 B"}));
  EXPECT_EQ(column(versions, 2), QStringList({"available", "available"}));
  EXPECT_EQ(child<QLabel>(page.get(), "snapshotVersionsCount")->text(), "2 versions");
  EXPECT_TRUE(versionsTable->selectionModel()->isRowSelected(0, {}));
  QTest::qWait(50);  // the header sizes its columns to the new rows on the next layout
  saveScreenshot(page.get(), "search_history");

  // Opening the older version hands exactly its bytes to the opener.
  QString opened;
  service_->setFileOpener([&](const QString& path) {
    opened = path;
    return true;
  });
  const QRect cell = versionsTable->visualRect(versions->index(1, 0));
  // A double click as the view sees it: the first click's press, then the second press.
  QTest::mouseClick(versionsTable->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(versionsTable->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }, 30000));
  EXPECT_EQ(brimlow::test::readFile(opened.toStdString()), "first notes\n");

  // No match: empty tables and the quoted text; an empty box shows the index state.
  input->setText("zzzz");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_EQ(results->rowCount(), 0);
  EXPECT_EQ(versions->rowCount(), 0);
  EXPECT_EQ(status(*page), "0 results for \"zzzz\"");
  input->clear();
  ASSERT_TRUE(waitUntil([&] { return status(*page).startsWith("Index ready"); }, 2000));
  EXPECT_EQ(status(*page),
            QStringLiteral("Index ready \u2014 %1 files across 2 snapshots")
                .arg(service_->searchIndexStats().fileCount));

  // "Build Index" while idle queues the job; during a job it says it was refused.
  child<QPushButton>(page.get(), "buildIndexBtn")->click();
  EXPECT_EQ(status(*page), "Building search index...");
  // The Index job holds the service until it ends; the backup is queued right after it.
  ASSERT_TRUE(waitUntil([&] { return idle() && service_->requestBackup(); }, 60000));
  QString warning;
  brimlow::test::answerNextModal([&](QWidget* dialog) {
    warning = child<QLabel>(dialog, "bdMessage")->text();
    child<QPushButton>(dialog, "bdOkBtn")->click();
  });
  child<QPushButton>(page.get(), "buildIndexBtn")->click();
  EXPECT_FALSE(warning.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 60000));
  input->setText("caf");
  QTest::keyClick(input, Qt::Key_Return);
  saveScreenshot(page.get(), "search_hits");
}

TEST_F(SearchFilesPageTest, TheStatusLineFollowsTheIndexWithoutASearch) {
  auto page = startWithPage();
  EXPECT_EQ(status(*page),
            QStringLiteral("Index not built \u2014 click Build Index to enable search"));
  const auto readyLine = [&] {
    const brimlow::IndexStatus index = service_->searchIndexStats();
    return QStringLiteral("Index ready \u2014 %1 files across %2 snapshots")
        .arg(index.fileCount)
        .arg(index.snapshotCount);
  };

  // A backup (and the index refresh after it) ends: the line tells what the index holds now.
  backUp();
  ASSERT_TRUE(waitUntil([&] { return status(*page) == readyLine(); }, 2000))
      << status(*page).toStdString();
  EXPECT_EQ(child<QLabel>(page.get(), "searchStatusLabel")->property("state").toString(), "ready");

  // "Build Index" says it is building only until the job has ended.
  child<QPushButton>(page.get(), "buildIndexBtn")->click();
  EXPECT_EQ(status(*page), "Building search index...");
  ASSERT_TRUE(waitUntil([&] { return status(*page) == readyLine(); }, 30000))
      << status(*page).toStdString();
  saveScreenshot(page.get(), "search_index_followed");

  // A search's outcome is not an index state: it stays until the next search.
  auto* input = child<QLineEdit>(page.get(), "searchInput");
  input->setText("zzzz");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_EQ(status(*page), "0 results for \"zzzz\"");
  backUp();
  QTest::qWait(300);
  EXPECT_EQ(status(*page), "0 results for \"zzzz\"");
}
