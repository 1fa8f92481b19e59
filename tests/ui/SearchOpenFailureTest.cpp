// An old version the Search Files page cannot open (its snapshot was changed by another client
// and the index still names the old id) says why in the message dialog, not only in the log,
// and the index is brought in step.
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "DialogScript.h"
#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "service/TaskService.h"
#include "ui/SearchFilesPage.h"

using brimlow::test::child;
using brimlow::test::waitUntil;

namespace {

class SearchOpenFailureTest : public brimlow::test::UiServiceFixture {
 protected:
  // Searches for the notes file and double-clicks its first version.
  void openFirstVersion(brimlow::SearchFilesPage& page) {
    page.resize(1040, 640);
    page.show();
    child<QLineEdit>(&page, "searchInput")->setText("notes");
    child<QPushButton>(&page, "searchPrimaryBtn")->click();
    child<QTableView>(&page, "fileResultsTable")->selectRow(0);
    auto* versionsTable = child<QTableView>(&page, "snapshotVersionsTable");
    ASSERT_EQ(versionsTable->model()->rowCount(), 1);
    const QRect cell = versionsTable->visualRect(versionsTable->model()->index(0, 0));
    QTest::mouseClick(versionsTable->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(versionsTable->viewport(), Qt::LeftButton, {}, cell.center());
  }

  // A service on a repository with one backup, indexed.
  std::unique_ptr<brimlow::TaskService> startIndexed() {
    storeRepositoryAndSource(3000);
    auto service = std::make_unique<brimlow::TaskService>();
    service->initSearchIndex();
    EXPECT_TRUE(waitUntil([&] { return service->progress().state == 0; }, 60000));
    EXPECT_TRUE(service->requestBackup());
    EXPECT_TRUE(waitUntil([&] {
      return service->progress().state == 0 && service->searchIndexStats().snapshotCount == 1;
    }, 60000));
    return service;
  }
};

TEST_F(SearchOpenFailureTest, FailedOpenShowsItsErrorInTheMessageDialog) {
  auto service = startIndexed();
  // Another client retags the snapshot: it now has a new id the index does not know yet.
  auto vault = std::make_shared<brimlow::ResticCredentialVault>();
  ASSERT_TRUE(vault->storePassword("other", u"secret").ok);
  const brimlow::RepositoryConfig other{repoPath(), "other"};
  ASSERT_TRUE(brimlow::ResticRepositoryAccessor(vault)
                  .tagSnapshot(other, service->snapshots().at(0).id, {"elsewhere"})
                  .ok);

  brimlow::SearchFilesPage page(service.get());
  const auto record = brimlow::test::answerDialogs({"ok"}, "search_open_failed");
  openFirstVersion(page);
  ASSERT_TRUE(waitUntil([&] { return !record->messages.isEmpty(); }, 30000));
  EXPECT_EQ(record->titles, QStringList{"Open Version"});
  EXPECT_EQ(record->messages[0],
            "The version could not be opened.\n\nThe snapshot was changed outside the program. "
            "Search again once the index is updated.");
  // The index is brought in step: it names the snapshot's new id.
  const QString newId = QString::fromStdString(service->snapshots().at(0).id);
  EXPECT_TRUE(waitUntil([&] {
    const auto found = service->searchFiles(brimlow::SearchQuery{"notes"});
    if (found.hits.empty()) return false;
    const auto history = service->fileHistory(found.hits[0].fileId);
    return history.size() == 1 && history[0].snapshotId == newId;
  }, 60000));
}

// Where no application can open the file (no opener on the system), the user is told where it
// was extracted, and it is still there to open by hand.
TEST_F(SearchOpenFailureTest, AFileNoApplicationOpensIsNamedInTheMessageDialog) {
  auto service = startIndexed();
  QString offered;
  service->setFileOpener([&](const QString& path) {
    offered = path;
    return false;
  });
  brimlow::SearchFilesPage page(service.get());
  const auto record = brimlow::test::answerDialogs({"ok"}, "search_open_no_application");
  openFirstVersion(page);
  ASSERT_TRUE(waitUntil([&] { return !record->messages.isEmpty(); }, 30000));
  EXPECT_EQ(record->titles, QStringList{"Open Version"});
  ASSERT_FALSE(offered.isEmpty());
  EXPECT_TRUE(record->messages[0].contains(offered)) << record->messages[0].toStdString();
  EXPECT_TRUE(record->messages[0].contains("No application")) << record->messages[0].toStdString();
  EXPECT_EQ(brimlow::test::readFile(QFile::encodeName(offered).toStdString()), "first notes\n");
}

}  // namespace
