/*
 * Moves a step counter over three stacked pages that are all built up front, so each field keeps
 * its text while the user goes back and forth. Next does not check what was typed; the last step
 * hands over to finish(), which reads the three fields together. It checks cheap things first and
 * touches the repository last. A failed check warns and returns to a page through refuse(), and
 * the dialog is accepted once saveSettings has succeeded.
 */
#include "ui/SetupWizard.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "service/AppSettings.h"
#include "service/SecretText.h"
#include "service/TaskService.h"
#include "ui/BrimlowDialog.h"
#include "ui/FolderPicker.h"
#include "ui/RepositoryProbe.h"
#include "ui/SettingsPageState.h"

namespace brimlow {

namespace {

const QString kTitle = QStringLiteral("Setup");

// Handing out a reference to one local static lets setFirstStartRunner write what runFirstStart
// reads, and the function object is built on first use, independent of the start-up order of other
// statics.
SetupWizard::FirstStartRunner& installedRunner() {
  static SetupWizard::FirstStartRunner runner;
  return runner;
}

QPushButton* pointingButton(const QString& text, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setCursor(Qt::PointingHandCursor);
  // Buttons in a dialog are auto-default unless told otherwise, and Enter in a field would then
  // click one as well as emit returnPressed, which already calls onNext.
  button->setAutoDefault(false);
  return button;
}

// The selectors match the object names set in buildUi and buildPages, so a name changed there
// silently loses its style. Next and Finish share swNextBtn.
const char* const kStyle =
    "QWidget#setupWizard{background:#F4F1ED;}"
    "QWidget#swTitleBar{background:#2F3338;}"
    "QWidget#swAccent{background:#F08A24;border-radius:2px;}"
    "QLabel#swTitle{color:#F08A24;font-size:15px;font-weight:700;background:transparent;}"
    "QLabel#swStep{color:#8B94A0;font-size:12px;background:transparent;}"
    "QWidget#swBody{background:#FBF9F6;border:1px solid #DDD3C8;border-radius:3px;}"
    // The pages show the body's background, also under the application's sheet, which gives
    // stacked widgets the window's darker one.
    "QStackedWidget#swPages{background:transparent;border:none;}"
    "QLabel#swLabel{color:#5F6874;font-size:12px;font-weight:500;background:transparent;}"
    "QLabel#swHint{color:#8B94A0;font-size:11px;background:transparent;}"
    "QLineEdit#swInput{border:1px solid #DDD3C8;border-radius:3px;padding:4px 10px;"
    "min-height:32px;background:#FFFDFC;color:#22272E;font-size:13px;}"
    "QLineEdit#swInput:hover{border-color:#D2B18E;}"
    "QLineEdit#swInput:focus{border-color:#F08A24;}"
    "QPushButton#swBrowseBtn{background:#FBF9F6;border:1px solid #DDD3C8;border-radius:3px;"
    "color:#5A5F66;min-height:32px;padding:0 14px;font-size:13px;}"
    "QPushButton#swBrowseBtn:hover{background:#F6F1EA;border-color:#D2B18E;color:#22272E;}"
    "QPushButton#swBackBtn{background:#FBF9F6;border:1px solid #DDD3C8;border-radius:3px;"
    "color:#5A5F66;min-height:32px;padding:0 20px;font-size:13px;}"
    "QPushButton#swBackBtn:hover{background:#F6F1EA;border-color:#D2B18E;color:#22272E;}"
    "QPushButton#swNextBtn{background:#F08A24;color:#FFFFFF;border:none;border-radius:3px;"
    "font-weight:600;min-height:32px;padding:0 24px;font-size:13px;}"
    "QPushButton#swNextBtn:hover{background:#F39A42;}";

}  // namespace

SetupWizard::SetupWizard(TaskService* service, QWidget* parent)
    : QDialog(parent), service_(service) {
  // Without a frame there is no system title bar to drag, which is why the mouse handlers at the
  // end pass events to drag_.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_StyledBackground);
  setModal(true);
  setFixedSize(500, 360);
  // The frameless window still has a name for the desktop's task switcher.
  setWindowTitle("Brimlow Setup");
  buildUi();
}

SetupWizard::~SetupWizard() {
  // The typed password lives in the field's buffer; overwrite it before the field goes.
  if (passwordEdit_ != nullptr) passwordEdit_->setText(QString(passwordEdit_->text().size(), ' '));
}

// An installed runner replaces the dialog entirely. Otherwise exec() blocks until the wizard
// closes and returns accepted only after the settings were stored.
int SetupWizard::runFirstStart(TaskService* service, QWidget* parent) {
  if (installedRunner()) return installedRunner()(service, parent);
  SetupWizard wizard(service, parent);
  return wizard.exec();
}

void SetupWizard::setFirstStartRunner(FirstStartRunner runner) {
  installedRunner() = std::move(runner);
}

void SetupWizard::buildUi() {
  setObjectName("setupWizard");
  setStyleSheet(kStyle);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* titleBar = new QWidget(this);
  titleBar->setObjectName("swTitleBar");
  // A plain QWidget does not paint a style sheet background without this attribute.
  titleBar->setAttribute(Qt::WA_StyledBackground);
  titleBar->setFixedHeight(40);
  auto* titleRow = new QHBoxLayout(titleBar);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(0);
  auto* accent = new QWidget(titleBar);
  accent->setObjectName("swAccent");
  accent->setAttribute(Qt::WA_StyledBackground);
  accent->setFixedSize(4, 40);
  titleRow->addWidget(accent);
  titleRow->addSpacing(10);
  titleLabel_ = new QLabel("Initial Setup", titleBar);
  titleLabel_->setObjectName("swTitle");
  titleRow->addWidget(titleLabel_);
  titleRow->addStretch();
  stepLabel_ = new QLabel("Step 1 of 3", titleBar);
  stepLabel_->setObjectName("swStep");
  titleRow->addWidget(stepLabel_);
  titleRow->addSpacing(12);
  outer->addWidget(titleBar);

  auto* body = new QWidget(this);
  body->setObjectName("swBody");
  body->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(32, 24, 32, 16);
  column->setSpacing(0);
  pages_ = new QStackedWidget(body);
  pages_->setObjectName("swPages");
  // Pages are added in step order, so a page's index in the stack equals its step, as updateStep
  // relies on. These calls also set the field pointers that finish() reads.
  for (int step = 0; step < 3; ++step) pages_->addWidget(buildPages(step));
  column->addWidget(pages_, 1);
  column->addSpacing(16);
  auto* buttons = new QHBoxLayout();
  backButton_ = pointingButton("Back", "swBackBtn", body);
  nextButton_ = pointingButton("Next", "swNextBtn", body);
  finishButton_ = pointingButton("Finish", "swNextBtn", body);
  finishButton_->hide();
  buttons->addWidget(backButton_);
  buttons->addStretch();
  buttons->addWidget(nextButton_);
  buttons->addWidget(finishButton_);
  column->addLayout(buttons);
  outer->addWidget(body, 1);
  connect(backButton_, &QPushButton::clicked, this, &SetupWizard::onBack);
  connect(nextButton_, &QPushButton::clicked, this, &SetupWizard::onNext);
  // Finish and Next share one slot; onNext decides by step_ whether to advance or to finish.
  connect(finishButton_, &QPushButton::clicked, this, &SetupWizard::onNext);
  // Has to come last, as it uses the pages, the three buttons and the step label.
  updateStep();
}

// Builds the page for `step`, which must be 0, 1 or 2 because it indexes the table of texts
// unchecked. Steps 0 and 2 get a field with a Browse button, step 1 a masked field alone.
QWidget* SetupWizard::buildPages(int step) {
  struct PageText {
    const char* heading;
    QString placeholder;
    const char* hint;
  };
  const PageText texts[] = {
      {"Backup Repository Location", QDir::homePath() + "/Backups",
       "Select an empty folder for a new repository, or an existing restic repository folder."},
      {"Encryption Password", "Enter a strong password",
       "This password encrypts all your backup data. It cannot be recovered if lost — store it "
       "safely."},
      {"First Backup Source", QDir::homePath() + "/Documents",
       "Choose a folder to back up. You can add more sources later in Settings."},
  };
  const PageText& text = texts[step];

  auto* page = new QWidget(pages_);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(12);
  auto* heading = new QLabel(text.heading, page);
  heading->setObjectName("swLabel");
  column->addWidget(heading);
  column->addSpacing(4);

  auto* field = new QLineEdit(page);
  field->setObjectName("swInput");
  // The suggested folder is a placeholder, not a default: a field left untouched still reads as
  // empty, and finish() refuses it.
  field->setPlaceholderText(text.placeholder);
  if (step == 1) {
    field->setEchoMode(QLineEdit::Password);
    passwordEdit_ = field;
    column->addWidget(field);
  } else {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(field, 1);
    auto* browse = pointingButton("Browse...", "swBrowseBtn", page);
    row->addWidget(browse);
    column->addLayout(row);
    if (step == 0) {
      repositoryEdit_ = field;
      repositoryBrowse_ = browse;
      connect(browse, &QPushButton::clicked, this, &SetupWizard::pickRepositoryFolder);
    } else {
      sourceEdit_ = field;
      sourceBrowse_ = browse;
      connect(browse, &QPushButton::clicked, this, &SetupWizard::pickSourceFolder);
    }
  }
  // Enter in a field means Next (Finish on the last step).
  connect(field, &QLineEdit::returnPressed, this, &SetupWizard::onNext);

  auto* hint = new QLabel(text.hint, page);
  hint->setObjectName("swHint");
  hint->setWordWrap(true);
  column->addWidget(hint);
  column->addStretch();
  return page;
}

// Derives the visible state from step_ alone, so whoever changes step_ must call this. With step_
// = 2 it shows Back and Finish, hides Next and writes "Step 3 of 3".
void SetupWizard::updateStep() {
  backButton_->setVisible(step_ > 0);
  nextButton_->setVisible(step_ < 2);
  finishButton_->setVisible(step_ == 2);
  stepLabel_->setText(QString("Step %1 of 3").arg(step_ + 1));
  pages_->setCurrentIndex(step_);
}

void SetupWizard::pickRepositoryFolder() {
  const QString chosen = pickFolder(this, "Select Repository Folder", QString());
  // An empty answer keeps what the user had typed.
  if (!chosen.isEmpty()) repositoryEdit_->setText(chosen);
}

void SetupWizard::pickSourceFolder() {
  const QString chosen = pickFolder(this, "Select Folder to Back Up", QString());
  if (!chosen.isEmpty()) sourceEdit_->setText(chosen);
}

void SetupWizard::onBack() {
  // Back is hidden on the first step, but the slot is public, so the lower bound is held here too.
  if (step_ <= 0) return;
  --step_;
  updateStep();
}

// Advances without looking at the fields, so a page may be left empty for now; finish() sends the
// user back to it.
void SetupWizard::onNext() {
  if (step_ < 2) {
    ++step_;
    updateStep();
    return;
  }
  finish();
}

// The warning comes first and the page changes once it is closed. Returning void lets finish()
// leave with `return refuse(...)`.
void SetupWizard::refuse(const QString& text, int step) {
  BrimlowDialog::warning(this, kTitle, text);
  step_ = step;
  updateStep();
}

void SetupWizard::finish() {
  const QString typedPath = repositoryEdit_->text().trimmed();
  // Unlike the two paths, the password is not trimmed: leading and trailing spaces belong to it.
  const QString password = passwordEdit_->text();
  const QString typedSource = sourceEdit_->text().trimmed();
  // Tested in page order, so with several fields empty the user lands on the earliest one.
  if (typedPath.isEmpty()) return refuse("Please select a repository location.", 0);
  if (password.isEmpty()) return refuse("Please enter a password.", 1);
  if (typedSource.isEmpty()) return refuse("Please select a folder to back up.", 2);

  // Both are stored absolute, so they mean the same folders whatever the next start's folder.
  const QString path = absoluteFolderPath(typedPath);
  const QString source = absoluteFolderPath(typedSource);
  // The source must already exist, while a missing repository folder is accepted below and
  // created.
  if (!QFileInfo(source).isDir())
    return refuse("The folder to back up does not exist:\n" + source, 2);
  // The settings page refuses such a pair on Save; refusing it here keeps the first settings
  // from backing the repository up into itself.
  const QString clash = checkSourceAgainstRepository(source, path);
  if (!clash.isEmpty()) return refuse(clash, 2);

  QString examineError;
  // Each case either returns with the dialog still open or breaks to the save at the end.
  switch (examineFolder(path, &examineError)) {
    case FolderKind::Unreadable:
      return refuse("The selected location cannot be examined:\n" + path + "\n\n" + examineError,
                    0);
    case FolderKind::NotAFolder:
      // The engine's own words for it, which the window would otherwise never show.
      return refuse("Repository path is not a folder: " + path, 0);
    case FolderKind::Other:
      return refuse(
          "The selected folder is not empty and does not appear to be a restic repository.\n\n"
          "Please select an empty folder or an existing restic repository.",
          0);
    case FolderKind::Missing:
    case FolderKind::Empty: {
      // A missing and an empty folder are treated alike, with no further question. On failure the
      // user stays on the last step, where Finish can be pressed again.
      const VoidResult created = createRepository(path, password);
      if (!created.ok)
        return refuse("Failed to initialize repository:\n" +
                          QString::fromStdString(created.error.message),
                      2);
      break;
    }
    case FolderKind::Repository: {
      // The engine's own reason: a wrong password reads as such, and a repository that cannot
      // be read for another reason is not blamed on the password.
      const auto opened = testOpenRepository(path, password);
      // Opening is tried before the question below, so the user is asked only about a repository
      // this password opens. A failure shows the password page, from which Back leads to the
      // folder.
      if (!opened.ok)
        return refuse("Failed to access this repository with the given password.\n\n" +
                          QString::fromStdString(opened.error.message) +
                          "\n\nDo you want to:\n\n"
                          "\u2022 Enter a different password, or\n"
                          "\u2022 Select a different repository folder?",
                      1);
      if (!BrimlowDialog::question(
              this, kTitle,
              "This folder contains an existing restic repository.\n\nUse this repository?")) {
        // Declining is a choice and not an error, so the first page is shown without the warning
        // that refuse() would add.
        step_ = 0;
        updateStep();
        return;
      }
      break;
    }
  }
  // When saving fails, saveSettings has already warned and the dialog stays open.
  if (saveSettings(path, password, source)) accept();
}

bool SetupWizard::saveSettings(const QString& path, const QString& password,
                               const QString& source) {
  AppSettings settings;
  settings.repoPath = path;
  settings.password = password;
  settings.sources = {source};
  // One exclude name for the one source. It has to be spelled as in excludePresetNames(), or the
  // settings page's exclude editor would not find it.
  settings.sourceExcludes = {"Standard"};
  // Zero hours is the "Manual" schedule entry.
  settings.backupIntervalHours = 0;
  settings.prunePreset = "Standard";
  settings.autoStart = false;
  // A null service counts as a failed save and gets the same warning.
  const bool saved = service_ != nullptr && service_->saveSettings(settings);
  // Runs after success and failure alike, and before refuse() opens a warning that waits for the
  // user.
  wipeSecret(settings.password);
  // By now the repository exists, so another Finish no longer meets a missing or empty folder and
  // goes through the password test and the question instead.
  if (!saved)
    refuse("The settings could not be saved, so the setup is not finished.\n\n"
           "The repository is ready; press Finish to try again.",
           2);
  return saved;
}

void SetupWizard::mousePressEvent(QMouseEvent* event) { drag_.press(this, event); }

void SetupWizard::mouseMoveEvent(QMouseEvent* event) { drag_.move(this, event); }

}  // namespace brimlow
