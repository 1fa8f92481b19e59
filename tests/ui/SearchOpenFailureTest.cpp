// An old version the Search Files page cannot open (its snapshot was changed by another client
// and the index still names the old id) says why in the message dialog, not only in the log.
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

class SearchOpenFailureTest : public brimlow::test::UiServiceFixture {};

TEST_F(SearchOpenFailureTest, FailedOpenShowsItsErrorInTheMessageDialog) {
  storeRepositoryAndSource(3000);
  brimlow::TaskService service;
  service.initSearchIndex();
  ASSERT_TRUE(waitUntil([&] { return service.progress().state == 0; }, 60000));
  ASSERT_TRUE(service.requestBackup());
  ASSERT_TRUE(waitUntil([&] {
    return service.progress().state == 0 && service.searchIndexStats().snapshotCount == 1;
  }, 60000));

  // Another client retags the snapshot: it now has a new id the index does not know yet.
  auto vault = std::make_shared<brimlow::ResticCredentialVault>();
  ASSERT_TRUE(vault->storePassword("other", u"secret").ok);
  const brimlow::RepositoryConfig other{repoPath(), "other"};
  ASSERT_TRUE(brimlow::ResticRepositoryAccessor(vault)
                  .tagSnapshot(other, service.snapshots().at(0).id, {"elsewhere"})
                  .ok);

  brimlow::SearchFilesPage page(&service);
  page.resize(1040, 640);
  page.show();
  child<QLineEdit>(&page, "searchInput")->setText("notes");
  child<QPushButton>(&page, "searchPrimaryBtn")->click();
  child<QTableView>(&page, "fileResultsTable")->selectRow(0);
  auto* versionsTable = child<QTableView>(&page, "snapshotVersionsTable");
  ASSERT_EQ(versionsTable->model()->rowCount(), 1);

  const auto record = brimlow::test::answerDialogs({"ok"}, "search_open_failed");
  const QRect cell = versionsTable->visualRect(versionsTable->model()->index(0, 0));
  QTest::mouseClick(versionsTable->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(versionsTable->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_TRUE(waitUntil([&] { return !record->messages.isEmpty(); }, 30000));
  EXPECT_EQ(record->titles, QStringList{"Open Version"});
  EXPECT_TRUE(record->messages[0].startsWith(
      "The version could not be opened.\n\nRestore failed: "))
      << record->messages[0].toStdString();
}

}  // namespace
