// The window at start-up over a settings file it cannot use: it names the file and the reason
// in one warning before anything else, and starts the setup wizard afresh only when the damaged
// file could be kept aside and a new one took its place.
#include <filesystem>

#include <QDialog>

#include "DialogScript.h"
#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/ConfigStore.h"
#include "ui/MainWindow.h"
#include "ui/SetupWizard.h"

namespace {

namespace fs = std::filesystem;

class SettingsProblemTest : public brimlow::test::UiServiceFixture {
 protected:
  fs::path dbFile() const { return dir_ / "data" / brimlow::ConfigStore::kFileName; }

  // Builds the window; whether it started the wizard, with the dialogs it answered in `record`.
  bool startWindow(std::shared_ptr<brimlow::test::DialogRecord>* record,
                   const QString& screenshot = QString()) {
    bool ran = false;
    brimlow::SetupWizard::setFirstStartRunner([&](auto*, auto*) {
      ran = true;
      return int(QDialog::Rejected);
    });
    *record = brimlow::test::answerDialogs({"ok"}, screenshot);
    {
      brimlow::MainWindow window;
    }
    brimlow::SetupWizard::setFirstStartRunner([](auto*, auto*) { return int(QDialog::Rejected); });
    return ran;
  }
};

TEST_F(SettingsProblemTest, DamagedFileIsNamedOnceThenTheWizardStartsAfresh) {
  brimlow::test::writeFile(dbFile(), std::string("this is not a settings database\n"));
  std::shared_ptr<brimlow::test::DialogRecord> record;
  EXPECT_TRUE(startWindow(&record, "settings_damaged_warning"));
  ASSERT_EQ(record->messages.size(), 1);
  EXPECT_EQ(record->titles[0], "Settings");
  const QString message = record->messages[0];
  EXPECT_TRUE(message.contains(QString::fromStdString(dbFile().string()))) << message.toStdString();
  EXPECT_TRUE(message.contains("file is not a database")) << message.toStdString();
  EXPECT_TRUE(message.contains(".damaged-")) << message.toStdString();

  // The next start finds the fresh file: no warning, and the wizard again (nothing stored yet).
  EXPECT_TRUE(startWindow(&record));
  EXPECT_TRUE(record->messages.isEmpty());
}

TEST_F(SettingsProblemTest, FileThatCannotBeOpenedIsNamedAndNoWizardRuns) {
  fs::create_directories(dbFile());  // a folder where the file should be
  std::shared_ptr<brimlow::test::DialogRecord> record;
  EXPECT_FALSE(startWindow(&record, "settings_unusable_warning"));
  ASSERT_EQ(record->messages.size(), 1);
  EXPECT_TRUE(record->messages[0].contains(QString::fromStdString(dbFile().string())));
  EXPECT_TRUE(record->messages[0].contains("cannot be used")) << record->messages[0].toStdString();
  EXPECT_TRUE(fs::is_directory(dbFile()));
}

}  // namespace
