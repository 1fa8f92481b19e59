// The Settings page: the path rules, the form built from its state and reloaded from the store,
// Save with its checks, the password button, the sources table with its exclude editor, the
// maintenance buttons on a real service, and the start-at-login entry.
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QMouseEvent>
#include <QWheelEvent>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "DialogScript.h"
#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "platform/System.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "ui/AutostartEntry.h"
#include "ui/FolderPicker.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPage.h"
#include "ui/SettingsPageState.h"
#include "ui/SidebarNavigation.h"

using namespace brimlow;
using brimlow::test::answerDialogs;
using brimlow::test::child;
using brimlow::test::waitUntil;

namespace {

// The placeholder the password field shows while a password is held. The tests compare it whole,
// so the number of bullets counts too.
const QString kBullets = QString(8, QChar(0x2022));

// The cast gives null if the table is put behind a proxy or another model class, and the callers
// use the result unchecked.
QStandardItemModel* modelOf(SettingsPage& page) {
  return qobject_cast<QStandardItemModel*>(child<QTableView>(&page, "sourcesTable")->model());
}

// Reads the items' own text, so each row must have an item in `col`. A table without rows gives an
// empty list.
QStringList column(SettingsPage& page, int col) {
  QStringList texts;
  QStandardItemModel* model = modelOf(page);
  for (int row = 0; row < model->rowCount(); ++row) texts << model->item(row, col)->text();
  return texts;
}

// The combos share one object name and are told apart by position: 0 is the backup frequency, 1
// the prune preset. The exclude editor has its own name and does not shift them.
QList<QComboBox*> combos(SettingsPage& page) {
  return page.findChildren<QComboBox*>("settingsCombo");
}

// The location and password fields share one object name, so their order in the page decides which
// is which. A field added before them with that name would break both helpers.
QLineEdit* locationEdit(SettingsPage& page) {
  return page.findChildren<QLineEdit*>("settingsInput").at(0);
}

QLineEdit* passwordEdit(SettingsPage& page) {
  return page.findChildren<QLineEdit*>("settingsInput").at(1);
}

// Finds by the exact caption now shown. Captions change with the state ("New" to "Modify", "Run
// Check" to "Checking..."), so a null result tells something too, and a test that follows a button
// through a job must keep the pointer.
QPushButton* button(QWidget& page, const QString& text) {
  for (QPushButton* b : page.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Installs a folder picker that hands out `answers` in turn (an empty one means cancelled) and
// records the captions it was asked with.
struct ScriptedPicker {
  // Taken from the front, one for each call. Once they are used up, further calls count as
  // cancelled.
  QStringList answers;
  QStringList captions;
  // The folder each call was asked to start in, at the same index as its caption.
  QStringList starts;
  // The installed picker is shared by the whole process and holds `this`, so the object must stay
  // where it was built for as long as the page may ask for a folder.
  ScriptedPicker() {
    setFolderPicker([this](QWidget*, const QString& caption, const QString& start) {
      captions << caption;
      starts << start;
      return answers.isEmpty() ? QString() : answers.takeFirst();
    });
  }
  // Puts back an empty picker, as the installed one would otherwise point to a destroyed object in
  // the tests that follow.
  ~ScriptedPicker() { setFolderPicker({}); }
};

// Answers the next password dialog with the given field texts, then OK.
void answerPasswordDialog(QStringList texts) {
  // Call this before the click that opens the dialog: the click returns only when the dialog is
  // closed. The texts are captured by value because the handler runs after this function has
  // returned.
  brimlow::test::answerNextModal([texts](QWidget* dialog) {
    const QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>("pwInput");
    // The fields come in dialog order. Setting a password has two (new, repeated), changing one
    // has three (current, new, repeated), so {"first", "second", "second"} fits only the change
    // mode.
    for (int i = 0; i < fields.size() && i < texts.size(); ++i) fields[i]->setText(texts[i]);
    dialog->findChild<QPushButton*>("pwOkBtn")->click();
  });
}

}  // namespace

TEST(SettingsPageRules, SourcesAgainstTheRepositoryAndEachOther) {
  struct Case {
    QString source;
    QString repository;
    QString message;
  };
  // The cases cover equality, both directions of nesting and near misses. "/srv/Backups/" equals
  // "/srv/Backups", so a trailing slash does not count, and the root contains every repository.
  const Case againstRepository[] = {
      {"/srv/Backups/", "/srv/Backups", "Backup source cannot be the same as the repository path."},
      {"/", "/srv/Backups", "The repository is inside a backup source."},
      {"/srv", "/srv/Backups", "The repository is inside a backup source."},
      {"/srv/Backups/inner", "/srv/Backups", "The backup source is inside the repository folder."},
      {"/srv/Backups2", "/srv/Backups", ""},  // a shared prefix is not a folder boundary
      {"/srv/backups", "/srv/Backups", ""},   // letter case counts
  };
  for (const Case& c : againstRepository)
    EXPECT_EQ(checkSourceAgainstRepository(c.source, c.repository), c.message)
        << c.source.toStdString();

  struct OverlapCase {
    QStringList sources;
    QString message;
  };
  // The message names the first clashing pair in list order, not parent first, and with the paths
  // as given: "/data/sub" clashes with "/data" across "/other" and is named first.
  const OverlapCase overlaps[] = {
      {{"/data", "/data2"}, ""},
      {{"/data", "/data/sub"}, "Backup sources overlap:\n/data\n/data/sub"},
      {{"/data/sub", "/other", "/data"}, "Backup sources overlap:\n/data/sub\n/data"},
      {{"/data", "/Data/sub"}, ""},
      {{"/data", "/data/"}, "Backup sources overlap:\n/data\n/data/"},  // the same folder twice
      {{}, ""},
  };
  for (const OverlapCase& c : overlaps)
    EXPECT_EQ(checkSourcesOverlap(c.sources), c.message) << c.sources.join(",").toStdString();

  // A relative path is resolved against the current folder and gets one trailing slash, which
  // makes folder boundaries comparable. The root already ends with its slash and must not become
  // "//".
  EXPECT_EQ(normalizeFolderPath("rel/x"), QDir::currentPath() + "/rel/x/");
  EXPECT_EQ(normalizeFolderPath("/"), "/");
  // Maps hours to the position in the frequency combo: 0, 1, 2, 4, 8, 12 and 24 hours are entries
  // 0 to 6. A value that is not offered, such as 3, 48 or -1, falls back to entry 0, "Manual".
  const std::pair<int, int> hours[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 3}, {8, 4},
                                       {12, 5}, {24, 6}, {48, 0}, {-1, 0}};
  for (auto [h, index] : hours) EXPECT_EQ(intervalHoursToIndex(h), index) << h;
}

TEST(SettingsPageForm, BuiltFromItsStateWithoutAService) {
  SettingsPageState state;
  state.repoPath = "/srv/Backups";
  state.password = "held secret";
  state.sources = {{"/home/u/Documents", "Standard"}, {"/home/u/Pictures", "Media"}};
  state.backupIntervalHours = 8;
  state.prunePreset = "Maximum";
  state.autoStart = true;
  SettingsPage page(state, nullptr);
  page.resize(900, 1100);
  page.show();

  EXPECT_EQ(locationEdit(page)->text(), "/srv/Backups");
  EXPECT_TRUE(passwordEdit(page)->text().isEmpty());  // never shown, only the bullets
  EXPECT_EQ(passwordEdit(page)->placeholderText(), kBullets);
  EXPECT_TRUE(passwordEdit(page)->isReadOnly());
  EXPECT_NE(button(page, "Modify"), nullptr);
  EXPECT_EQ(column(page, 0), QStringList({"/home/u/Documents", "/home/u/Pictures"}));
  EXPECT_EQ(column(page, 1), QStringList({"Standard", "Media"}));
  // 8 hours is entry 4. The text is for the user, the entry's data holds the plain number of
  // hours.
  EXPECT_EQ(combos(page)[0]->currentText(), "Every 8 hours");
  EXPECT_EQ(combos(page)[0]->currentData().toInt(), 8);
  EXPECT_EQ(combos(page)[1]->currentText(), "Maximum");
  auto* check = child<QCheckBox>(&page, "settingsCheckbox");
  EXPECT_EQ(check->text(), "Start at login (auto-start)");
  EXPECT_TRUE(check->isChecked());
  QStringList hints;
  // The hint labels share one name, so all their texts are collected and the retention line is
  // looked for among them.
  for (QLabel* hint : page.findChildren<QLabel*>("settingsHint")) hints << hint->text();
  EXPECT_TRUE(hints.contains("30 recent, 14 daily, 8 weekly, 24 monthly, 5 yearly"));
  // Setting the index in code emits currentIndexChanged but not activated, so the hint must follow
  // the former to pass here.
  combos(page)[1]->setCurrentIndex(0);
  hints.clear();
  for (QLabel* hint : page.findChildren<QLabel*>("settingsHint")) hints << hint->text();
  EXPECT_TRUE(hints.contains("3 recent, 1 daily, 1 weekly, 1 monthly, 1 yearly"));

  // Without a service the job buttons do nothing and Init says why.
  auto record = answerDialogs({"ok"});
  // The dialog's answer was queued the line before, because the message box blocks inside this
  // click.
  button(page, "Init Repository")->click();
  EXPECT_EQ(record->messages, QStringList({"TaskService not available."}));
  button(page, "Run Check")->click();
  EXPECT_EQ(button(page, "Run Check")->text(), "Run Check");

  // A state with nothing filled in shows the defaults: an unknown preset falls back to "Minimal",
  // no held password means the "New" button and no bullets, and no interval means "Manual".
  SettingsPageState bare;
  bare.prunePreset = "Bogus";
  SettingsPage fresh(bare, nullptr);
  EXPECT_EQ(combos(fresh)[1]->currentText(), "Minimal");
  EXPECT_NE(button(fresh, "New"), nullptr);
  EXPECT_TRUE(passwordEdit(fresh)->placeholderText().isEmpty());
  EXPECT_EQ(combos(fresh)[0]->currentText(), "Manual");
  EXPECT_EQ(combos(fresh)[0]->count(), 7);
}

TEST(SettingsPageForm, TheWheelChangesOnlyAFocusedCombo) {
  SettingsPage page(SettingsPageState{}, nullptr);
  page.show();
  // A widget has the keyboard focus only inside the active window, so without this the wait for
  // hasFocus() below could run out.
  QApplication::setActiveWindow(&page);
  QComboBox* frequency = combos(page)[0];
  const auto turn = [frequency] {
    const QPointF at(frequency->width() / 2.0, frequency->height() / 2.0);
    // An angle delta of -120 is one notch towards the user, which moves a combo one entry down,
    // here from 0 to 1.
    QWheelEvent wheel(at, frequency->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Sent directly instead of posted, so the event is handled on return and the index can be
    // checked at once.
    QApplication::sendEvent(frequency, &wheel);
  };
  // Without the focus the same notch must change nothing; otherwise scrolling the page with the
  // pointer over the combo would alter the schedule.
  turn();
  EXPECT_EQ(frequency->currentIndex(), 0);
  frequency->setFocus();
  ASSERT_TRUE(waitUntil([&] { return frequency->hasFocus(); }, 2000));
  turn();
  EXPECT_EQ(frequency->currentIndex(), 1);
}

TEST(SettingsPageForm, PasswordButtonSetsThenChangesTheHeldPassword) {
  SettingsPage page(SettingsPageState{}, nullptr);
  page.show();
  answerPasswordDialog({"first", "first"});
  button(page, "New")->click();
  // The caption tells whether the page holds a password: "New" without one, "Modify" with one.
  // Nothing is stored here, as there is no service and no save.
  ASSERT_NE(button(page, "Modify"), nullptr);
  EXPECT_EQ(passwordEdit(page)->placeholderText(), kBullets);

  // Change mode: the dialog checks the held password; a cancelled dialog keeps it.
  bool sawChangeMode = false;
  brimlow::test::answerNextModal([&](QWidget* dialog) {
    // Three fields mean the dialog also asks for the current password.
    sawChangeMode = dialog->findChildren<QLineEdit*>("pwInput").size() == 3;
    // The handler has to close the dialog itself, or the click that opened it would not return.
    // That "first" is still accepted below proves that the cancel kept it.
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  button(page, "Modify")->click();
  EXPECT_TRUE(sawChangeMode);
  answerPasswordDialog({"first", "second", "second"});
  button(page, "Modify")->click();
  // The held password is now "second": only it passes as the current one.
  QString error;
  brimlow::test::answerNextModal([&](QWidget* dialog) {
    const QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>("pwInput");
    fields[0]->setText("first");
    fields[1]->setText("x");
    fields[2]->setText("x");
    // A wrong current password leaves the dialog open with its error, so the label can be read
    // here, and Escape is needed afterwards to leave.
    dialog->findChild<QPushButton*>("pwOkBtn")->click();
    error = dialog->findChild<QLabel*>("pwErrorLabel")->text();
    brimlow::test::saveScreenshot(dialog, "password_change_error");
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  button(page, "Modify")->click();
  EXPECT_EQ(error, "Current password is incorrect.");
}

class SettingsPageStoreTest : public brimlow::test::UiServiceFixture {
 protected:
  // Reads through a new ConfigStore each time, so the result is what was really written and not
  // what a page or service still holds in memory.
  AppSettings stored() {
    ConfigStore store;
    AppSettings settings;
    EXPECT_TRUE(store.loadSettings(settings));
    return settings;
  }
  // State 0 is idle. The ASSERT leaves only this helper, so after a timeout the calling test goes
  // on with the failure recorded.
  void waitIdle(TaskService& service) {
    ASSERT_TRUE(waitUntil([&] { return service.progress().state == 0; }, 60000));
  }
  // Uses the fixture's repository with its right password and an existing source, so that a save
  // from this state passes the page's checks.
  SettingsPageState stateWithSource() {
    SettingsPageState state;
    state.repoPath = QString::fromStdString(repoPath());
    state.password = "secret";
    state.sources = {{QString::fromStdString(sourcePath()), "Standard"}};
    return state;
  }
};

TEST_F(SettingsPageStoreTest, LoadsEveryFieldAndSavesItBack) {
  storeRepositoryAndSource();
  // The folder must exist, because Save refuses a source that is not on disk.
  std::filesystem::create_directories(dir_ / "Pictures");
  AppSettings settings = stored();
  settings.sources << QString::fromStdString((dir_ / "Pictures").string());
  settings.sourceExcludes = {"Developer"};  // the second source has no entry: "Standard"
  settings.backupIntervalHours = 12;
  settings.prunePreset = "Minimal";
  ASSERT_TRUE(ConfigStore().saveSettings(settings));

  TaskService service;
  SettingsPage page(SettingsPageState{}, &service);
  page.resize(900, 1100);
  page.show();
  // The page was built from an empty state, so what the checks below find can only come from the
  // store.
  page.loadSettings();
  EXPECT_EQ(locationEdit(page)->text(), settings.repoPath);
  EXPECT_EQ(passwordEdit(page)->placeholderText(), kBullets);
  EXPECT_EQ(column(page, 0), settings.sources);
  EXPECT_EQ(column(page, 1), QStringList({"Developer", "Standard"}));
  EXPECT_EQ(combos(page)[0]->currentText(), "Every 12 hours");
  EXPECT_EQ(combos(page)[1]->currentText(), "Minimal");
  EXPECT_FALSE(child<QCheckBox>(&page, "settingsCheckbox")->isChecked());

  // Entry 6 is 24 hours and entry 2 of the preset combo is "Maximum"; both are checked in the
  // saved settings below.
  combos(page)[0]->setCurrentIndex(6);
  combos(page)[1]->setCurrentIndex(2);
  child<QCheckBox>(&page, "settingsCheckbox")->setChecked(true);
  page.showExcludeEditor(1);
  auto* editor = child<QComboBox>(&page, "excludeEditor");
  ASSERT_NE(editor, nullptr);
  editor->setCurrentIndex(3);
  // setCurrentIndex does not emit activated, the signal of a user's choice, so it is emitted by
  // hand to make the editor write its value into the row.
  emit editor->activated(3);
  QString status;
  QObject::connect(&page, &SettingsPage::statusMessage, [&](const QString& m) { status = m; });
  waitIdle(service);
  child<QPushButton>(&page, "settingsSaveBtn")->click();

  // Read straight after the click: the save has been written by the time the button's handler
  // returns.
  const AppSettings saved = stored();
  EXPECT_EQ(saved.repoPath, settings.repoPath);
  EXPECT_EQ(saved.password, "secret");
  EXPECT_EQ(saved.sources, settings.sources);
  // The preset list had one entry for two sources when loaded and now has one for each, in the
  // order of the sources.
  EXPECT_EQ(saved.sourceExcludes, QStringList({"Developer", "Media"}));
  EXPECT_EQ(saved.backupIntervalHours, 24);
  EXPECT_EQ(saved.prunePreset, "Maximum");
  EXPECT_TRUE(saved.autoStart);
  EXPECT_EQ(status, "Settings saved — " + settings.repoPath);

  // The start-at-login choice writes the desktop's autostart entry, and removes it again.
  const QString entry =
      QString::fromStdString((dir_ / "config/autostart/brimlow.desktop").string());
  EXPECT_EQ(autostartEntryPath(), entry);
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  file.close();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
  // The line breaks on both sides make sure that Exec is a line of its own with nothing after the
  // quoted path.
  EXPECT_TRUE(text.contains(
      "\nExec=" + desktopExecValue(QString::fromStdString(platform::executablePath())) + "\n"));
  EXPECT_TRUE(text.contains("\nType=Application\n"));
  // A second save with the box unticked must remove the entry, not just leave it unwritten, or the
  // program would still start at login.
  child<QCheckBox>(&page, "settingsCheckbox")->setChecked(false);
  child<QPushButton>(&page, "settingsSaveBtn")->click();
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_FALSE(stored().autoStart);
}

TEST(AutostartEntry, ExecQuotesThePathAsDesktopEntriesRequire) {
  // Two layers of escaping apply. Inside the quotes a backslash goes before $, `, \" and \\, and
  // then the entry's string rules double every backslash. So $ gets two backslashes in front and
  // one backslash becomes four. A percent sign is doubled because it starts a field code, and a
  // path with a line break gives an empty value.
  const std::pair<QString, QString> cases[] = {
      {"/usr/bin/brimlow", "\"/usr/bin/brimlow\""},
      {"/opt/my app/brimlow", "\"/opt/my app/brimlow\""},
      {"/o/a$b`c\"d", "\"/o/a\\\\$b\\\\`c\\\\\"d\""},
      {"/o/back\\slash", "\"/o/back\\\\\\\\slash\""},
      {"/o/100%", "\"/o/100%%\""},
      {"/o/line\nbreak", ""},
  };
  for (const auto& [path, exec] : cases)
    EXPECT_EQ(desktopExecValue(path), exec) << path.toStdString();
}

TEST_F(SettingsPageStoreTest, SaveRefusesWithTheReasonAndKeepsTheStore) {
  storeRepositoryAndSource();
  const AppSettings before = stored();
  const QString repo = QString::fromStdString(repoPath());
  const QString source = QString::fromStdString(sourcePath());
  std::filesystem::create_directories(dir_ / "repo-sibling");
  // An existing folder whose name begins like the repository's. A missing folder in it therefore
  // passes the repository rule and fails only on not being found.
  const QString sibling = QString::fromStdString((dir_ / "repo-sibling").string());
  struct Case {
    QString location;
    QString password;
    QStringList sources;
    QString message;
  };
  // Each case reaches a later check than a plain mistake would: a location of blanks counts as
  // empty, and the overlap with "/sub" is reported although that folder does not exist, so
  // overlaps are checked before existence.
  const Case cases[] = {
      {"   ", "secret", {source}, "Repository location is required."},
      {repo, "", {source}, "Password is required to access the repository."},
      {repo, "secret", {source, repo + "/"},
       "Backup source cannot be the same as the repository path."},
      // The repository rule is checked row by row, before any overlap between sources.
      {repo, "secret", {source, source + "/sub", repo},
       "Backup source cannot be the same as the repository path."},
      {repo, "secret", {source, source + "/sub"},
       "Backup sources overlap:\n" + source + "\n" + source + "/sub"},
      {repo, "secret", {repo + "/data"}, "The backup source is inside the repository folder."},
      {repo, "secret", {QString::fromStdString(dir_.path().string())},
       "The repository is inside a backup source."},
      {repo, "secret", {sibling + "/missing"}, "Backup source folder not found:\n" + sibling +
                                                   "/missing"},
  };
  TaskService service;
  waitIdle(service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    SettingsPageState state;
    state.repoPath = c.location;
    state.password = c.password;
    for (const QString& s : c.sources) state.sources.append({s, "Standard"});
    // A new page for each case, so nothing typed or refused in one case carries over to the next.
    SettingsPage page(state, &service);
    auto record = answerDialogs({"ok"});
    child<QPushButton>(&page, "settingsSaveBtn")->click();
    EXPECT_EQ(record->messages, QStringList({c.message}));
    EXPECT_EQ(record->titles, QStringList({"Save"}));
    // The whole settings are compared after each refusal, so a save that wrote some fields before
    // it failed would show.
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(SettingsPageStoreTest, SaveStoresAbsolutePathsAndDropsBlankRows) {
  storeRepositoryAndSource();
  TaskService service;
  waitIdle(service);
  const QString cwd = QDir::currentPath();
  // The relative paths below are resolved against the current folder, so "repo" becomes the
  // fixture's repository and the accented name its source. The setting holds for the whole process
  // and is put back right after the save.
  QDir::setCurrent(QString::fromStdString(dir_.path().string()));
  SettingsPageState state;
  state.repoPath = "  repo  ";
  state.password = "secret";
  // The blank row must go together with its preset. If only the path were dropped, "Media" would
  // slide onto the remaining source.
  state.sources = {{"   ", "Media"}, {"Dokumente été", "Developer"}};
  SettingsPage page(state, &service);
  child<QPushButton>(&page, "settingsSaveBtn")->click();
  QDir::setCurrent(cwd);
  const AppSettings saved = stored();
  EXPECT_EQ(saved.repoPath, QString::fromStdString(repoPath()));
  EXPECT_EQ(saved.sources, QStringList({QString::fromStdString(sourcePath())}));
  EXPECT_EQ(saved.sourceExcludes, QStringList({"Developer"}));
  // The page shows the stored form after a save: "  repo  " has become the trimmed absolute path.
  EXPECT_EQ(locationEdit(page)->text(), QString::fromStdString(repoPath()));

  // An empty table saves empty lists.
  modelOf(page)->removeRows(0, modelOf(page)->rowCount());
  // Having no sources is allowed, so this save must go through and clear both lists instead of
  // keeping the earlier ones.
  child<QPushButton>(&page, "settingsSaveBtn")->click();
  EXPECT_TRUE(stored().sources.isEmpty());
  EXPECT_TRUE(stored().sourceExcludes.isEmpty());
}

TEST_F(SettingsPageStoreTest, AFailedSaveAndARejectedNewPasswordAreShown) {
  storeRepositoryAndSource();
  TaskService service;
  waitIdle(service);
  SettingsPage page(stateWithSource(), &service);

  // A new password the repository does not take: stored, with the warning that backups fail.
  answerPasswordDialog({"secret", "other", "other"});
  // The dialog only changes the password the page holds. The store and the repository come into
  // play with Save.
  button(page, "Modify")->click();
  auto record = answerDialogs({"ok"});
  child<QPushButton>(&page, "settingsSaveBtn")->click();
  ASSERT_EQ(record->messages.size(), 1);
  // The engine's reason in words a user understands, not a MAC failure.
  EXPECT_TRUE(record->messages[0].startsWith(
      "The repository did not accept the new password:\n"
      "The password does not open this repository\n\n"))
      << record->messages[0].toStdString();
  EXPECT_TRUE(record->messages[0].contains("backups will fail"));
  // The rejected password is stored all the same: the message is a warning, not a refusal.
  EXPECT_EQ(stored().password, "other");

  // Back to the right one: nothing to warn about.
  answerPasswordDialog({"other", "secret", "secret"});
  button(page, "Modify")->click();
  record = answerDialogs({"ok"});
  child<QPushButton>(&page, "settingsSaveBtn")->click();
  // Leaves time for a late message box before the test claims that there was none.
  QTest::qWait(300);
  EXPECT_TRUE(record->messages.isEmpty());
  EXPECT_EQ(stored().password, "secret");

  // A store that cannot protect the password: the page says so.
  const auto key = dir_ / "config/brimlow/data-protection.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  // Adds one permission and keeps the owner's. With a key file that its group can read, the store
  // does not save the settings.
  std::filesystem::permissions(key, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  record = answerDialogs({"ok"});
  child<QPushButton>(&page, "settingsSaveBtn")->click();
  EXPECT_EQ(record->messages,
            QStringList({"The settings could not be saved; the previous settings are kept."}));
}

TEST_F(SettingsPageStoreTest, SourcesAreAddedEditedAndRemoved) {
  SettingsPage page(SettingsPageState{}, nullptr);
  page.resize(900, 1100);
  page.show();
  ScriptedPicker picker;
  picker.answers = {"", "/data/a", "/data/b", "/data/c"};
  // The empty first answer stands for a cancelled picker and must add no row.
  page.onAddSource();  // cancelled
  EXPECT_EQ(modelOf(page)->rowCount(), 0);
  page.onAddSource();
  page.onAddSource();
  EXPECT_EQ(column(page, 0), QStringList({"/data/a", "/data/b"}));
  EXPECT_EQ(column(page, 1), QStringList({"Standard", "Standard"}));
  auto* table = child<QTableView>(&page, "sourcesTable");
  EXPECT_EQ(table->currentIndex().row(), 1);  // the new row is selected
  // Index 1 is the second call, the first that was not cancelled. value() gives an empty text if
  // the call never happened, which fails the check without ending the run.
  EXPECT_EQ(picker.captions.value(1), "Select Backup Source Directory");

  // Edit and Delete act on the selected row. Editing replaces the path in place, so the rows keep
  // their order.
  table->selectRow(0);
  page.onEditSource();
  EXPECT_EQ(picker.starts.last(), "/data/a");
  EXPECT_EQ(column(page, 0), QStringList({"/data/c", "/data/b"}));

  auto record = answerDialogs({"no"});
  page.onDeleteSource();
  EXPECT_EQ(record->messages, QStringList({"Remove this backup source?\n\n/data/c"}));
  EXPECT_EQ(modelOf(page)->rowCount(), 2);
  answerDialogs({"yes"});
  page.onDeleteSource();
  EXPECT_EQ(column(page, 0), QStringList({"/data/b"}));
  for (int row = 0; row < modelOf(page)->rowCount(); ++row)
    for (int col = 0; col < 2; ++col) EXPECT_FALSE(modelOf(page)->item(row, col)->isEditable());

  // The context menu: Edit and Delete only over a row.
  const auto menuAt = [&](QPoint pos) {
    QStringList entries;
    // The menu blocks inside onSourcesContextMenu, so the timer must be started first; it fires in
    // the menu's own event loop. The captured list is still alive then, since this function
    // returns only after the menu has closed.
    QTimer::singleShot(100, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) return;
      for (QAction* action : menu->actions())
        if (!action->isSeparator()) entries << action->text();
      menu->close();
    });
    page.onSourcesContextMenu(pos);
    return entries;
  };
  const QRect firstRow = table->visualRect(modelOf(page)->index(0, 0));
  EXPECT_EQ(menuAt(firstRow.center()), QStringList({"Add Source...", "Edit", "Delete"}));
  // A point near the bottom of the viewport lies below the only row, so there is nothing to edit
  // or delete.
  EXPECT_EQ(menuAt(QPoint(5, table->viewport()->height() - 5)), QStringList({"Add Source..."}));
}

TEST_F(SettingsPageStoreTest, TheExcludeEditorStaysWithItsSource) {
  SettingsPageState state;
  state.sources = {{"/data/a", "Standard"}, {"/data/b", "Standard"}, {"/data/c", "None"}};
  SettingsPage page(state, nullptr);
  page.resize(900, 1100);
  page.show();
  // The cell rectangles used below are only reliable once the window is shown and the table laid
  // out.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  auto* table = child<QTableView>(&page, "sourcesTable");

  // A double click opens it on the Exclude column only, set to the row's preset.
  const auto doubleClick = [&](int row, int col) {
    const QRect cell = table->visualRect(modelOf(page)->index(row, col));
    // Press, release, then the double-click event itself, as a window system delivers them.
    const QPointF at = cell.center();
    const QPointF global = table->viewport()->mapToGlobal(at);
    const QEvent::Type types[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease};
    for (QEvent::Type type : types) {
      // A release event no longer counts the released button among those held down, while the
      // press and the double click do.
      const Qt::MouseButtons held =
          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
      QMouseEvent event(type, at, global, Qt::LeftButton, held, Qt::NoModifier);
      // Item views take their mouse events on the viewport, and the cell rectangles are in its
      // coordinates.
      QApplication::sendEvent(table->viewport(), &event);
    }
  };
  doubleClick(2, 0);
  EXPECT_EQ(child<QComboBox>(&page, "excludeEditor"), nullptr);
  doubleClick(2, 1);
  auto* editor = child<QComboBox>(&page, "excludeEditor");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->currentText(), "None");
  EXPECT_EQ(editor->count(), 5);
  // The editor covers exactly its cell. The comparison holds only while the editor is a child of
  // the viewport, as visualRect uses viewport coordinates.
  EXPECT_EQ(editor->geometry(), table->visualRect(modelOf(page)->index(2, 1)));
  brimlow::test::saveScreenshot(&page, "settings_exclude_editor");

  // A row above goes: the editor moves with its source and its choice lands there.
  table->selectRow(0);
  answerDialogs({"yes"});
  page.onDeleteSource();
  // The same widget must still be there, moved from row 2 to row 1. An editor that kept its old
  // row number would write past the two rows that are left.
  ASSERT_EQ(child<QComboBox>(&page, "excludeEditor"), editor);
  EXPECT_EQ(editor->geometry(), table->visualRect(modelOf(page)->index(1, 1)));
  page.onSourceExcludeChanged(0);  // not the editor's row: nothing happens
  EXPECT_EQ(column(page, 1), QStringList({"Standard", "None"}));
  editor->setCurrentIndex(3);
  emit editor->activated(3);
  EXPECT_EQ(column(page, 1), QStringList({"Standard", "Media"}));
  // The editor goes away through the event loop, not inside the signal it has just emitted.
  QTest::qWait(50);
  EXPECT_EQ(child<QComboBox>(&page, "excludeEditor"), nullptr);

  // Opening another editor closes the first without a change; removing its own row closes it.
  page.showExcludeEditor(0);
  page.showExcludeEditor(1);
  QTest::qWait(50);
  EXPECT_EQ(page.findChildren<QComboBox*>("excludeEditor").size(), 1);
  EXPECT_EQ(column(page, 1), QStringList({"Standard", "Media"}));
  // Removed on the model directly, without the page's delete slot, so the editor has to notice the
  // change through the model.
  modelOf(page)->removeRow(1);
  QTest::qWait(50);
  EXPECT_EQ(child<QComboBox>(&page, "excludeEditor"), nullptr);
  // With no editor open there is no choice to take over, so the row keeps its preset.
  page.onSourceExcludeChanged(0);
  EXPECT_EQ(column(page, 1), QStringList({"Standard"}));
}

TEST_F(SettingsPageStoreTest, MaintenanceButtonsQueueTheirJobsOrSayTheServiceIsBusy) {
  storeRepositoryAndSource(48u << 20);  // a backup that lasts several polls
  TaskService service;
  waitIdle(service);
  SettingsPage page(stateWithSource(), &service);
  page.resize(900, 1100);
  page.show();
  QStringList statuses;
  QObject::connect(&page, &SettingsPage::statusMessage, [&](const QString& m) { statuses << m; });

  struct Case {
    QString idleText;
    QString busyText;
    QString acceptance;
    QString jobType;
  };
  const Case cases[] = {
      {"Run Check", "Checking...", "Running repository check...", "Check"},
      {"Clean Unused Data", "Cleaning...", "Cleaning unused data...", "Prune"},
      {"Unlock Locks", "Unlocking...", "Unlocking stale locks...", "Unlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idleText.toStdString());
    // The pointer is kept for the whole case, because a search for the idle caption finds nothing
    // while the job runs.
    QPushButton* b = button(page, c.idleText);
    ASSERT_NE(b, nullptr);
    b->click();
    EXPECT_EQ(b->text(), c.busyText);
    EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(button(page, "Init Repository")->isEnabled());
    EXPECT_TRUE(statuses.contains(c.acceptance));
    // Being idle is not enough, as the job may not have started yet. The newest activity row
    // having this job's type shows that it has run.
    ASSERT_TRUE(waitUntil([&] {
      const QList<AuditEntry> rows = service.auditEntries();
      return service.progress().state == 0 && !rows.isEmpty() && rows.first().type == c.jobType;
    }, 60000));
    EXPECT_EQ(service.auditEntries().first().status, "done");
    // The page learns of the job's end by polling, so its button may return to the idle state a
    // little after the service does.
    ASSERT_TRUE(waitUntil([&] { return b->text() == c.idleText && b->isEnabled(); }, 2000));
  }

  // While a backup runs the buttons are disabled; a click that still gets through is refused in
  // a message box and changes no button.
  ASSERT_TRUE(service.requestBackup());
  ASSERT_TRUE(waitUntil([&] { return !button(page, "Unlock Locks")->isEnabled(); }, 5000));
  struct Refusal {
    QString text;
    // A click on a disabled button does nothing, so the slots are called directly to reach the
    // refusal.
    void (SettingsPage::*slot)();
    QString message;
  };
  const Refusal refusals[] = {
      {"Run Check", &SettingsPage::onRunCheckClicked, "Cannot start check — service is busy"},
      {"Clean Unused Data", &SettingsPage::onCleanUnusedClicked,
       "Cannot start prune — service is busy"},
      {"Unlock Locks", &SettingsPage::onUnlockLocksClicked, "Cannot unlock — service is busy"},
  };
  for (const Refusal& r : refusals) {
    auto record = answerDialogs({"ok"});
    (page.*r.slot)();
    EXPECT_EQ(record->messages, QStringList({r.message}));
    EXPECT_EQ(record->titles, QStringList({r.text}));
    EXPECT_TRUE(statuses.contains(r.message));
    EXPECT_NE(button(page, r.text), nullptr);  // its idle text is kept
  }
  // The page and the service are destroyed on return, so the backup is left to end first.
  waitIdle(service);
}

TEST_F(SettingsPageStoreTest, InitCreatesTheRepositoryAndReportsAFailedOne) {
  TaskService service;
  waitIdle(service);
  SettingsPageState state;
  SettingsPage page(state, &service);
  page.show();

  // Validation first: the location before the password.
  auto record = answerDialogs({"ok"});
  // Both fields are empty here, yet only the location is reported: the first failed check ends the
  // attempt.
  button(page, "Init Repository")->click();
  locationEdit(page)->setText(QString::fromStdString((dir_ / "new repo").string()));
  // This record is dropped, so `record` still holds the first attempt's message alone when it is
  // compared below.
  answerDialogs({"ok"});
  button(page, "Init Repository")->click();
  EXPECT_EQ(record->messages, QStringList({"Please enter a repository location first."}));
  answerPasswordDialog({"pw", "pw"});
  button(page, "New")->click();

  // Declined: nothing happens.
  record = answerDialogs({"no"});
  button(page, "Init Repository")->click();
  EXPECT_EQ(record->messages.value(0), "Create a new restic repository at:\n\n" +
                                           locationEdit(page)->text() + "\n\nContinue?");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new repo"));

  answerDialogs({"yes"});
  button(page, "Init Repository")->click();
  EXPECT_NE(button(page, "Initializing..."), nullptr);
  // The activity list is empty at the start, so a row in it can only be the init's. Waiting for
  // idle alone could end before the job has begun.
  ASSERT_TRUE(waitUntil([&] {
    return service.progress().state == 0 && !service.auditEntries().isEmpty();
  }, 60000));
  EXPECT_EQ(service.auditEntries().first().type, "Init");
  EXPECT_EQ(service.auditEntries().first().status, "done");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "new repo/config"));
  QTest::qWait(300);
  EXPECT_EQ(button(page, "Init Repository")->isEnabled(), true);

  // A folder that is not empty: the engine refuses, and the page says so in a box.
  std::filesystem::create_directories(dir_ / "full");
  // The only entry is a hidden file, so the folder counts as full only if hidden entries are
  // looked at as well.
  brimlow::test::writeFile(dir_ / "full/.hidden", std::string("x"));
  locationEdit(page)->setText(QString::fromStdString((dir_ / "full").string()));
  // Two boxes follow one click: "yes" for the question, then "ok" for the failure that arrives
  // once the job has ended.
  record = answerDialogs({"yes", "ok"});
  button(page, "Init Repository")->click();
  ASSERT_TRUE(waitUntil([&] { return record->messages.size() == 2; }, 60000));
  EXPECT_EQ(record->titles.value(1), "Init Repository");
  EXPECT_TRUE(record->messages[1].startsWith("Failed to initialize repository:\n"));
  EXPECT_TRUE(record->messages[1].contains("not empty")) << record->messages[1].toStdString();
}

TEST_F(SettingsPageStoreTest, InitWithoutActivityRowsToReportFromShowsNothing) {
  // Added before the service is created so that it loads the row. The list can then be seen to go
  // from one row to none.
  ConfigStore().addAuditEntry("2026-12-01 10:00:00", "Backup", "done", "Backed up 3 files", 1000);
  TaskService service;
  waitIdle(service);
  ASSERT_EQ(service.auditEntries().size(), 1);
  SettingsPage page(SettingsPageState{}, &service);
  page.show();
  locationEdit(page)->setText(QString::fromStdString((dir_ / "new repo").string()));
  answerPasswordDialog({"pw", "pw"});
  button(page, "New")->click();
  // The activity table goes away under the service: the init's row can be neither written nor
  // read back, and the rows the service reloads after the job are none.
  sqlite3* db = nullptr;
  // A second connection to the same database file. SQLite takes the file name in UTF-8, and the
  // converted text lives until the call has returned.
  ASSERT_EQ(sqlite3_open(ConfigStore().filePath().toUtf8().constData(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE audit_log", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // Only the question gets an answer. A failure box would show as a second message in the record.
  auto record = answerDialogs({"yes"});
  button(page, "Init Repository")->click();
  // The emptied list shows that the service has reloaded its rows after the job, which being idle
  // alone would not.
  ASSERT_TRUE(waitUntil([&] {
    return service.progress().state == 0 && service.auditEntries().isEmpty();
  }, 60000));
  QTest::qWait(300);  // the page's polls after the job
  EXPECT_EQ(record->messages.size(), 1);  // the question only
  // The init itself succeeded; only its activity row is missing, and the page must not report that
  // as a failure.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "new repo/config"));
  EXPECT_NE(button(page, "Init Repository"), nullptr);
}

TEST_F(SettingsPageStoreTest, ShownInTheWindowWithTheStoredSettings) {
  storeRepositoryAndSource();
  MainWindow window;
  window.show();
  auto* stack = child<QStackedWidget>(&window, "contentStack");
  auto* sidebar = window.findChild<SidebarNavigation*>();
  // Items are found by position: the fourth opens the Settings page, the first the Status page
  // used further down.
  sidebar->findChildren<QToolButton*>("sidebarNavItem").at(3)->click();
  auto* page = qobject_cast<SettingsPage*>(stack->currentWidget());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(locationEdit(*page)->text(), QString::fromStdString(repoPath()));
  EXPECT_EQ(column(*page, 0), QStringList({QString::fromStdString(sourcePath())}));
  ASSERT_TRUE(waitUntil([&] { return window.taskService()->progress().state == 0; }, 30000));
  QTest::qWait(200);
  brimlow::test::saveScreenshot(&window, "settings_page");
  auto* scroll = page->findChild<QScrollArea*>("settingsScrollArea");
  ASSERT_NE(scroll, nullptr);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QTest::qWait(50);
  brimlow::test::saveScreenshot(&window, "settings_page_bottom");
  // The tick, as the page draws it (not saved).
  scroll->verticalScrollBar()->setValue(0);
  auto* autostart = child<QCheckBox>(page, "settingsCheckbox");
  autostart->setChecked(true);
  QTest::qWait(50);
  brimlow::test::saveScreenshot(&window, "settings_page_ticked");
  // Unticked again before the save below, which would otherwise write the start-at-login entry.
  autostart->setChecked(false);

  // A schedule saved here shows on the Status page at once, not after the next job.
  QComboBox* frequency = combos(*page)[0];
  // Looks the entry up by its hours, not its position, so this selects the hourly schedule even if
  // the list is reordered.
  frequency->setCurrentIndex(frequency->findData(1));
  child<QPushButton>(page, "settingsSaveBtn")->click();
  sidebar->findChildren<QToolButton*>("sidebarNavItem").at(0)->click();
  QLabel* status = stack->widget(0)->findChildren<QLabel*>("overviewValue").at(1);
  // Only the start of the text is compared, since the remaining time after it changes while the
  // test runs.
  EXPECT_TRUE(waitUntil([&] { return status->text().contains("Ready - next backup in "); }, 5000))
      << status->text().toStdString();
  brimlow::test::saveScreenshot(&window, "status_after_schedule_save");
}
