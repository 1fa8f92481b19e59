// The setup wizard on real folders through a real task service: the three steps, each check on
// Finish, creating a new repository (which the format's reference client then opens and
// checks), accepting or refusing one the reference client made, the failed save that keeps the
// wizard open, and the first start of the window that runs it.
#include <filesystem>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include "DialogScript.h"
#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "tests/interop/ResticPeer.h"
#include "ui/FolderPicker.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPage.h"
#include "ui/SetupWizard.h"
#include "ui/StatusPage.h"

using namespace brimlow;
using brimlow::test::answerDialogs;
using brimlow::test::child;
using brimlow::test::waitUntil;

namespace {

// Finds the input by page index, not through the current page, so a test can read or fill a step
// that is not on screen. The steps count from 0: repository, password, source. The page must
// exist, since widget(step) is used unchecked.
QLineEdit* field(SetupWizard& wizard, int step) {
  return wizard.findChild<QStackedWidget*>()->widget(step)->findChild<QLineEdit*>("swInput");
}

// Several buttons may carry the same text, so the match also needs isVisible(). Qt reports that as
// true only while the wizard itself is shown, which is why the tests call show() first. The result
// is nullptr when no such button is on screen; a caller that clicks at once relies on the button
// being there.
QPushButton* visibleButton(SetupWizard& wizard, const QString& text) {
  for (QPushButton* b : wizard.findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

QString stepText(SetupWizard& wizard) { return child<QLabel>(&wizard, "swStep")->text(); }

// Gives the tests a source folder with one file and an idle task service that the wizards borrow
// by raw pointer. Each wizard is a local of its test, so it is gone before TearDown() destroys the
// service. Tests that open a MainWindow drop service_ first.
class SetupWizardTest : public brimlow::test::UiServiceFixture {
 protected:
  void SetUp() override {
    UiServiceFixture::SetUp();
    std::filesystem::create_directories(source());
    brimlow::test::writeFile(source() / "notes.txt", std::string("first notes\n"));
    service_ = std::make_unique<TaskService>();
    // State 0 is the idle state the tests wait for. A failed ASSERT here makes GoogleTest skip the
    // test body but still run TearDown().
    ASSERT_TRUE(waitUntil([&] { return service_->progress().state == 0; }, 30000));
  }
  void TearDown() override {
    // The service goes before the base class tears down the surroundings it was working in. Where
    // a test has already reset the pointer, this does nothing.
    service_.reset();
    UiServiceFixture::TearDown();
  }
  // Lies beside the repository folders the tests name under dir_, not above them, so the rule
  // against a repository inside a source is met unless a test breaks it on purpose.
  std::filesystem::path source() const { return dir_ / "Unterlagen"; }

  // Fills the three fields and presses Finish, answering the dialogs with `answers`.
  std::shared_ptr<brimlow::test::DialogRecord> finish(SetupWizard& wizard, const QString& repo,
                                                      const QString& password,
                                                      const QString& sourceFolder,
                                                      const QStringList& answers,
                                                      const QString& screenshot = QString()) {
    // All three texts are replaced whatever step is showing, so finish() can be called again on a
    // wizard that a refused Finish left open. The loop then clicks Next only as often as needed:
    // once from step 1, not at all from step 2.
    field(wizard, 0)->setText(repo);
    field(wizard, 1)->setText(password);
    field(wizard, 2)->setText(sourceFolder);
    while (wizard.step() < 2) visibleButton(wizard, "Next")->click();
    // The answers have to be armed before the click: a modal dialog opened by Finish runs inside
    // click(), which would not return until something closed it. The shared record is filled
    // meanwhile and read by the caller afterwards.
    auto record = answerDialogs(answers, screenshot);
    visibleButton(wizard, "Finish")->click();
    return record;
  }

  // Reads through a new ConfigStore, so the tests see what was really saved and not what the
  // wizard holds. Loading must succeed even when nothing has been saved; repoPath is then empty,
  // which the tests use as the sign that nothing was stored.
  AppSettings stored() {
    AppSettings settings;
    EXPECT_TRUE(ConfigStore().loadSettings(settings));
    return settings;
  }

  std::unique_ptr<TaskService> service_;
};

}  // namespace

TEST_F(SetupWizardTest, ThreeStepsWithBackAndNext) {
  SetupWizard wizard(service_.get());
  wizard.show();
  EXPECT_EQ(wizard.size(), QSize(500, 360));
  EXPECT_EQ(child<QLabel>(&wizard, "swTitle")->text(), "Initial Setup");
  struct Expect {
    QString step;
    QString heading;
    // Whether each button must be visible on that step; a lookup that returns nullptr counts as
    // not visible.
    bool back, next, finish;
  };
  const Expect steps[] = {
      {"Step 1 of 3", "Backup Repository Location", false, true, false},
      {"Step 2 of 3", "Encryption Password", true, true, false},
      {"Step 3 of 3", "First Backup Source", true, false, true},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wizard.step(), i);
    EXPECT_EQ(stepText(wizard), steps[i].step);
    auto* page = wizard.findChild<QStackedWidget*>()->currentWidget();
    EXPECT_EQ(page->findChild<QLabel*>("swLabel")->text(), steps[i].heading);
    EXPECT_EQ(visibleButton(wizard, "Back") != nullptr, steps[i].back);
    EXPECT_EQ(visibleButton(wizard, "Next") != nullptr, steps[i].next);
    EXPECT_EQ(visibleButton(wizard, "Finish") != nullptr, steps[i].finish);
    brimlow::test::saveScreenshot(&wizard, QString("wizard_step%1").arg(i + 1));
    // No click on the last pass, so the loop leaves the wizard on step index 2. The two Back
    // clicks further down start from there and must end at 0.
    if (i < 2) visibleButton(wizard, "Next")->click();
  }
  EXPECT_EQ(field(wizard, 1)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field(wizard, 0)->placeholderText(), QDir::homePath() + "/Backups");
  EXPECT_EQ(field(wizard, 2)->placeholderText(), QDir::homePath() + "/Documents");
  visibleButton(wizard, "Back")->click();
  visibleButton(wizard, "Back")->click();
  EXPECT_EQ(wizard.step(), 0);
  EXPECT_EQ(stepText(wizard), "Step 1 of 3");

  // The Browse buttons use the folder picker; a cancelled pick keeps the text.
  QStringList answers = {"/chosen/repo", "", "/chosen/source"};
  QStringList captions;
  // The replacement picker hands out the answers in click order: the repository folder, an empty
  // string for a cancelled pick, then the source folder. takeFirst() needs an answer left, so the
  // list must hold one entry for each Browse click.
  setFolderPicker([&](QWidget*, const QString& caption, const QString&) {
    captions << caption;
    return answers.takeFirst();
  });
  auto* stack = wizard.findChild<QStackedWidget*>();
  // Two and not three, because the password step has nothing to browse for.
  EXPECT_EQ(wizard.findChildren<QPushButton*>("swBrowseBtn").size(), 2);
  QPushButton* repoBrowse = stack->widget(0)->findChild<QPushButton*>("swBrowseBtn");
  QPushButton* sourceBrowse = stack->widget(2)->findChild<QPushButton*>("swBrowseBtn");
  repoBrowse->click();
  repoBrowse->click();
  sourceBrowse->click();
  // The picker holds references to the local lists answers and captions, so it is taken out before
  // they go out of scope.
  setFolderPicker({});
  EXPECT_EQ(field(wizard, 0)->text(), "/chosen/repo");
  EXPECT_EQ(field(wizard, 2)->text(), "/chosen/source");
  EXPECT_EQ(captions, QStringList({"Select Repository Folder", "Select Repository Folder",
                                   "Select Folder to Back Up"}));

  // Escape rejects and stores nothing.
  QTest::keyClick(&wizard, Qt::Key_Escape);
  EXPECT_EQ(wizard.result(), QDialog::Rejected);
  EXPECT_TRUE(stored().repoPath.isEmpty());
}

TEST_F(SetupWizardTest, EachCheckOnFinishShowsItsStep) {
  const QString src = QString::fromStdString(source().string());
  std::filesystem::create_directories(dir_ / "dotfiles");
  brimlow::test::writeFile(dir_ / "dotfiles/.profile", std::string("x"));
  std::filesystem::create_directories(dir_ / "other");
  brimlow::test::writeFile(dir_ / "other/a.txt", std::string("x"));
  brimlow::test::writeFile(dir_ / "plain-file", std::string("x"));
  // Shared by the two rows whose folder holds foreign files: one has only the hidden .profile, the
  // other an ordinary a.txt.
  const QString notEmpty =
      "The selected folder is not empty and does not appear to be a restic repository.\n\n"
      "Please select an empty folder or an existing restic repository.";
  const auto at = [&](const char* name) { return QString::fromStdString((dir_ / name).string()); };
  struct Case {
    QString repo, password, source, message;
    // The step the wizard must show after the refusal. finish() always presses Finish from index
    // 2, so a 0 or 1 here proves that the wizard went back to the field at fault.
    int step;
  };
  // Each row spoils one input and keeps the others usable, so the message can come only from the
  // check it names. In the last row the repository path is new and the source exists; only their
  // nesting is wrong, and the wizard stays on step 2.
  const Case cases[] = {
      {"   ", "pw", src, "Please select a repository location.", 0},
      {at("r"), "", src, "Please enter a password.", 1},
      {at("r"), "pw", "  ", "Please select a folder to back up.", 2},
      {at("dotfiles"), "pw", src, notEmpty, 0},  // hidden entries count
      {at("other"), "pw", src, notEmpty, 0},
      {at("plain-file"), "pw", src, "Repository path is not a folder: " + at("plain-file"), 0},
      {at("r"), "pw", at("missing"), "The folder to back up does not exist:\n" + at("missing"), 2},
      {src + "/repo", "pw", src, "The repository is inside a backup source.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    // A new wizard for each row, so that no text or step carries over from the row before.
    SetupWizard wizard(service_.get());
    wizard.show();
    auto record = finish(wizard, c.repo, c.password, c.source, {"ok"});
    EXPECT_EQ(record->messages, QStringList({c.message}));
    EXPECT_EQ(record->titles, QStringList({"Setup"}));
    EXPECT_EQ(wizard.step(), c.step);
    EXPECT_TRUE(wizard.isVisible());
    EXPECT_TRUE(stored().repoPath.isEmpty());
  }
  // Three rows name the folder r with some other input wrong, so its absence shows that the checks
  // come before anything is created. Likewise a config file, which a restic repository has at its
  // top, must not have appeared in dotfiles.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "r"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dotfiles/config"));
}

TEST_F(SetupWizardTest, CreatesANewRepositoryThatTheReferenceClientChecks) {
  BRIMLOW_REQUIRE_RESTIC();
  // The space and the non-ASCII character take the path through the conversions between QString
  // and the file system, and later through the reference client's command.
  const std::filesystem::path repo = dir_ / "Sicherung €";  // does not exist yet
  SetupWizard wizard(service_.get());
  wizard.show();
  // Both texts are padded with blanks and must be treated differently: the path is stored trimmed,
  // the password with its blanks. The empty answer list goes with the expectation that no dialog
  // appears.
  auto record = finish(wizard, "  " + QString::fromStdString(repo.string()) + "  ", "  blank ",
                       QString::fromStdString(source().string()), {});
  EXPECT_TRUE(record->messages.isEmpty());
  EXPECT_EQ(wizard.result(), QDialog::Accepted);

  const AppSettings settings = stored();
  EXPECT_EQ(settings.repoPath, QString::fromStdString(repo.string()));
  EXPECT_EQ(settings.password, "  blank ");  // as typed
  EXPECT_EQ(settings.sources, QStringList({QString::fromStdString(source().string())}));
  EXPECT_EQ(settings.sourceExcludes, QStringList({"Standard"}));
  EXPECT_EQ(settings.backupIntervalHours, 0);
  EXPECT_EQ(settings.prunePreset, "Standard");
  EXPECT_FALSE(settings.autoStart);
  // On disk (the database and its write-ahead log) the password is kept only protected.
  const std::string database = dataPath() + "/" + ConfigStore::kFileName;
  // From here on the local string hides the fixture's stored() method, which is why the settings
  // were loaded before this point.
  std::string stored = brimlow::test::readFile(database);
  if (std::filesystem::exists(database + "-wal"))
    stored += brimlow::test::readFile(database + "-wal");
  EXPECT_EQ(stored.find("  blank "), std::string::npos);
  // The counterpart to the password search: the source folder's name must be found in the same
  // bytes. Without it, the search above would also pass on a file that did not contain the saved
  // settings at all.
  EXPECT_NE(stored.find(source().filename().string()), std::string::npos);

  // The peer gets the password with its blanks, so the check also proves that the repository was
  // created with the untrimmed text.
  const brimlow::test::ResticPeer peer("  blank ");
  const auto check = peer.run(repo, {"check"});
  EXPECT_TRUE(check.ok()) << check.describe();

  // The saved settings are enough for a backup, started as the user starts it. The service
  // loads the repository it was given first; the Status page shows that load as a disabled
  // Backup Now, so the click comes once the button is offered, and a refusal would say why.
  StatusPage page(StatusPageState{}, service_.get());
  auto* backupNow = child<QPushButton>(&page, "backupNowButton");
  ASSERT_TRUE(waitUntil([&] { return backupNow->isEnabled(); }, 60000));
  // Armed so that a refusal dialog would be closed and its text recorded, where it would otherwise
  // block click().
  const auto refusal = answerDialogs({"ok"});
  backupNow->click();
  answerDialogs({});  // the answer is not wanted any more
  EXPECT_TRUE(refusal->messages.isEmpty()) << refusal->messages.join("\n").toStdString();
  EXPECT_EQ(backupNow->text(), "Backup Started");
  ASSERT_TRUE(waitUntil([&] {
    const QList<AuditEntry> rows = service_->auditEntries();
    // Idle alone is not enough, since the service may still be idle just after the click. The
    // newest activity row must also be a backup, which shows that the job has run.
    return service_->progress().state == 0 && !rows.isEmpty() && rows.first().type == "Backup";
  }, 60000));
  EXPECT_EQ(service_->auditEntries().first().status, "done")
      << service_->auditEntries().first().detail.toStdString();
  const auto snapshots = peer.snapshotsJson(repo);
  ASSERT_TRUE(snapshots.ok);
  EXPECT_EQ(snapshots.value.size(), 1u);
}

TEST_F(SetupWizardTest, OpensARepositoryTheReferenceClientMadeOnlyWithItsPassword) {
  BRIMLOW_REQUIRE_RESTIC();
  const std::filesystem::path repo = dir_ / "peer repo";
  const brimlow::test::ResticPeer peer("peer password");
  ASSERT_TRUE(peer.init(repo).ok);
  const QString repoText = QString::fromStdString(repo.string());
  const QString src = QString::fromStdString(source().string());
  SetupWizard wizard(service_.get());
  wizard.show();

  // A wrong password: the access warning with the engine's plain reason, then the password step
  // with the typed one kept.
  auto record = finish(wizard, repoText, "wrong", src, {"ok"}, "wizard_wrong_password");
  ASSERT_EQ(record->messages.size(), 1);
  EXPECT_TRUE(record->messages[0].startsWith(
      "Failed to access this repository with the given password.\n\n"
      "The password does not open this repository\n\nDo you want to:"))
      << record->messages[0].toStdString();
  EXPECT_EQ(wizard.step(), 1);
  EXPECT_EQ(field(wizard, 1)->text(), "wrong");
  EXPECT_TRUE(stored().repoPath.isEmpty());

  // The right one, declined: back to the first step, nothing stored.
  record = finish(wizard, repoText, "peer password", src, {"no"});
  EXPECT_EQ(record->messages, QStringList({"This folder contains an existing restic repository."
                                           "\n\nUse this repository?"}));
  EXPECT_EQ(wizard.step(), 0);
  EXPECT_TRUE(stored().repoPath.isEmpty());

  record = finish(wizard, repoText, "peer password", src, {"yes"});
  EXPECT_EQ(wizard.result(), QDialog::Accepted);
  EXPECT_EQ(stored().repoPath, repoText);
  EXPECT_EQ(stored().password, "peer password");
}

TEST_F(SetupWizardTest, AFailedSaveWarnsAndStaysOnTheLastStep) {
  // A store that cannot protect the password cannot save the settings.
  const auto keyFolder = dir_ / "config/brimlow";
  std::filesystem::create_directories(keyFolder);
  brimlow::test::writeFile(keyFolder / "data-protection.key", std::string(32, 'k'));
  // permissions() replaces the mode by default, so the key file ends up as exactly 0440: 0400 for
  // the owner plus 0040 for the group. The store must refuse to work with it in this state.
  std::filesystem::permissions(keyFolder / "data-protection.key",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read);
  SetupWizard wizard(service_.get());
  wizard.show();
  const QString repo = QString::fromStdString((dir_ / "repo").string());
  auto record =
      finish(wizard, repo, "pw", QString::fromStdString(source().string()), {"ok"});
  ASSERT_EQ(record->messages.size(), 1);
  EXPECT_TRUE(record->messages[0].startsWith("The settings could not be saved"));
  EXPECT_TRUE(wizard.isVisible());
  EXPECT_EQ(wizard.step(), 2);
  brimlow::test::saveScreenshot(&wizard, "wizard_failed_save");

  // Once the store works again, Finish uses the repository it created the first time.
  std::filesystem::permissions(keyFolder / "data-protection.key",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write);
  std::filesystem::remove(keyFolder / "data-protection.key");
  // The first Finish had created the repository before the save failed, so this one meets an
  // existing repository and the question about using it; hence the yes.
  record = finish(wizard, repo, "pw", QString::fromStdString(source().string()), {"yes"});
  EXPECT_EQ(wizard.result(), QDialog::Accepted);
  EXPECT_EQ(stored().repoPath, repo);
}

TEST_F(SetupWizardTest, TheWindowRunsItOnAFirstStartAndShowsWhatItSaved) {
  service_.reset();  // the window owns its own service
  const QString repo = QString::fromStdString((dir_ / "repo").string());
  const QString src = QString::fromStdString(source().string());
  bool ran = false;
  // The runner is static and refers to locals of this test, so it is replaced at the end, before
  // they are gone.
  SetupWizard::setFirstStartRunner([&](TaskService* service, QWidget* parent) {
    ran = true;
    SetupWizard wizard(service, parent);
    // Has to be registered before exec(), which blocks in its own event loop until the wizard
    // closes. An ASSERT inside the lambda leaves only the lambda, not the test.
    brimlow::test::answerNextModal([&](QWidget* dialog) {
      auto* shown = qobject_cast<SetupWizard*>(dialog);
      ASSERT_NE(shown, nullptr);
      field(*shown, 0)->setText(repo);
      field(*shown, 1)->setText("pw");
      field(*shown, 2)->setText(src);
      shown->onNext();
      shown->onNext();
      // The first two calls move from step 0 to 2; on the last step the same slot does the work of
      // Finish.
      shown->onNext();
    });
    return wizard.exec();
  });
  {
    MainWindow window;
    // Already true here, because the window calls the runner from its constructor.
    EXPECT_TRUE(ran);
    auto* stack = child<QStackedWidget>(&window, "contentStack");
    auto* settings = qobject_cast<SettingsPage*>(stack->widget(3));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->findChildren<QLineEdit*>("settingsInput").at(0)->text(), repo);
    QStringList repoTexts;
    for (QLabel* label : stack->widget(0)->findChildren<QLabel*>()) repoTexts << label->text();
    EXPECT_TRUE(repoTexts.join("\n").contains(repo)) << repoTexts.join("\n").toStdString();
  }
  // A later start finds the repository and runs no wizard.
  ran = false;
  {
    MainWindow window;
    EXPECT_FALSE(ran);
  }
  SetupWizard::setFirstStartRunner([](auto*, auto*) { return int(QDialog::Rejected); });
}

// A repository that already holds snapshots: right after Finish the Status page shows its
// figures and the Snapshots page its snapshots, as after a restart, without any job between.
TEST_F(SetupWizardTest, AnExistingRepositoryFillsTheWindowRightAfterFinish) {
  service_.reset();  // the window owns its own service
  storeRepositoryAndSource(3000);
  {
    // The inner scope ends this service before its data folder is emptied and before the window
    // starts its own service on the same repository.
    TaskService earlier;
    ASSERT_TRUE(waitUntil([&] { return earlier.progress().state == 0; }, 30000));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(earlier.requestBackup());
      ASSERT_TRUE(waitUntil([&] {
        // The first pass waits for one snapshot and the second for two, so the second backup is
        // requested only after the first is complete and listed.
        return earlier.progress().state == 0 && earlier.snapshots().size() == size_t(i + 1);
      }, 60000));
    }
  }
  // A first start on this machine: no settings, no activity, no index.
  for (const auto& entry : std::filesystem::directory_iterator(dataPath()))
    std::filesystem::remove_all(entry.path());

  const QString repo = QString::fromStdString(repoPath());
  SetupWizard::setFirstStartRunner([&](TaskService* service, QWidget* parent) {
    SetupWizard wizard(service, parent);
    brimlow::test::answerNextModal([&](QWidget* dialog) {
      auto* shown = qobject_cast<SetupWizard*>(dialog);
      ASSERT_NE(shown, nullptr);
      field(*shown, 0)->setText(repo);
      field(*shown, 1)->setText("secret");
      field(*shown, 2)->setText(QString::fromStdString(source().string()));
      // Armed from within the wizard's own modal loop, ahead of the third onNext(), because the
      // question opens as a second modal dialog inside that call.
      answerDialogs({"yes"});  // "Use this repository?"
      shown->onNext();
      shown->onNext();
      shown->onNext();
    });
    return wizard.exec();
  });
  MainWindow window;
  // The constructor has already used the runner, so it can be replaced at once.
  SetupWizard::setFirstStartRunner([](auto*, auto*) { return int(QDialog::Rejected); });
  window.show();
  ASSERT_EQ(ConfigStore().value("repo_path"), repo);

  auto* stack = child<QStackedWidget>(&window, "contentStack");
  const QList<QLabel*> metrics = stack->widget(0)->findChildren<QLabel*>("metricValue");
  ASSERT_FALSE(metrics.isEmpty());
  auto* snapshotTable = child<QTableView>(stack->widget(2), "snapshotTable");
  // Well within the minute the idle worker would otherwise sleep. The table shows the day's
  // heading row above the two snapshots.
  EXPECT_TRUE(waitUntil([&] {
    return metrics[0]->text() == "2" && snapshotTable->model()->rowCount() == 3;
  }, 20000)) << metrics[0]->text().toStdString() << " snapshots shown, "
             << snapshotTable->model()->rowCount() << " rows";
  EXPECT_NE(metrics[1]->text(), "N/A");
  // No activity rows: the figures came from reading the repository, not from a job that ran in
  // between.
  EXPECT_EQ(window.taskService()->auditEntries().size(), 0);
  // Keeps the event loop running briefly so that pending layout and painting are done before the
  // picture is taken.
  QTest::qWait(150);
  brimlow::test::saveScreenshot(&window, "wizard_existing_repository_status");
  stack->setCurrentIndex(2);
  QTest::qWait(150);
  brimlow::test::saveScreenshot(&window, "wizard_existing_repository_snapshots");
}
