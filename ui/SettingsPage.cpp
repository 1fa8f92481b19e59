/*
 * Builds the settings form from a given state, refills it from the store, and on Save turns it
 * back into one AppSettings. The widgets themselves hold the user's edits; the password is the
 * exception and lives in two strings, the one to be saved and the one last stored. Each panel
 * builder starts from makePanel and adds its rows to that panel's layout. Save checks the form
 * first, then stores it, and only then changes the login entry and tests a changed password, so a
 * refused form leaves the store as it was.
 */
#include "ui/SettingsPage.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/System.h"
#include "service/SecretText.h"
#include "service/TaskService.h"
#include "ui/AutostartEntry.h"
#include "ui/BrimlowDialog.h"
#include "ui/FolderPicker.h"
#include "ui/PageHeading.h"
#include "ui/PasswordDialog.h"
#include "ui/RepositoryProbe.h"

namespace brimlow {

namespace {

// Shown in place of a held password, which is never displayed.
const QString kPasswordBullets = QString(8, QChar(0x2022));

// The field labels' column: 120 pixels, wider when the font needs more for the longest label,
// so that no label is cut off.
int fieldLabelWidth(QLabel* sample) {
  // Polishing applies the style sheet's font before it is measured. A text 100 pixels wide gives
  // max(120, 106) = 120, one of 130 gives 136. The measured text is a literal, so a longer field
  // label has to be put here too.
  sample->ensurePolished();
  return std::max(120, sample->fontMetrics().horizontalAdvance("Backup Frequency:") + 6);
}

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Named before the width is taken, since a style sheet may choose the font by this name.
  label->setObjectName("settingsFieldLabel");
  label->setFixedWidth(fieldLabelWidth(label));
  return label;
}

// A row of the form: its field label, then whatever the caller adds. Appended to `column`.
QHBoxLayout* fieldRow(QVBoxLayout* column, const QString& label, QWidget* panel) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addWidget(fieldLabel(label, panel));
  column->addLayout(row);
  return row;
}

QLabel* hintLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("settingsHint");
  return label;
}

QPushButton* roleButton(const QString& text, const char* role, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // A dynamic property, which style sheet rules can select on. It is set before the button is
  // first shown, so no repolish is needed.
  button->setProperty("role", role);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

SettingsPage::SettingsPage(const SettingsPageState& state, TaskService* service, QWidget* parent)
    : QWidget(parent), service_(service) {
  buildForm(state);
  // Without a service pollTimer_ stays null. The form is built before the timer starts, so a tick
  // finds its widgets in place.
  if (service_ != nullptr) {
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(100);
    connect(pollTimer_, &QTimer::timeout, this, &SettingsPage::onPollTick);
    pollTimer_->start();
  }
}

// Each string needs its own wipe: the two may share one buffer, and wiping the first detaches it
// and leaves the other's characters intact.
SettingsPage::~SettingsPage() {
  wipeSecret(heldPassword_);
  wipeSecret(storedPassword_);
}

// The panel's layout must stay a QVBoxLayout: the builders cast panel->layout() to that type
// without a check and append their rows below the title.
QWidget* SettingsPage::makePanel(const QString& title, QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setObjectName("settingsPanel");
  panel->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(10);
  auto* heading = new QLabel(title, panel);
  heading->setObjectName("settingsPanelTitle");
  column->addWidget(heading);
  return panel;
}

void SettingsPage::buildForm(const SettingsPageState& state) {
  setObjectName("settingsPage");
  // Qt paints a style sheet background on a QWidget subclass only when this attribute is set.
  setAttribute(Qt::WA_StyledBackground);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(28, 24, 28, 20);
  root->setSpacing(0);
  addPageHeading(this, root, "settingsHeadingBar", "Settings",
                 "Configure repository, schedule, security and maintenance.");

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("settingsScrollArea");
  // Lets the content follow the viewport's width; otherwise it would keep its own size when the
  // window is resized.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setObjectName("settingsScrollWidget");
  auto* panels = new QVBoxLayout(content);
  panels->setContentsMargins(0, 0, 0, 0);
  panels->setSpacing(14);
  panels->addWidget(buildRepositoryPanel(state, content));
  panels->addWidget(buildSecurityPanel(state, content));
  panels->addWidget(buildSchedulePanel(state, content));
  // The one panel with a stretch factor, so spare height goes to the sources table rather than to
  // gaps between the panels.
  panels->addWidget(buildSourcesPanel(state, content), 1);
  panels->addWidget(buildMaintenancePanel(content));
  panels->addStretch();
  scroll->setWidget(content);
  root->addWidget(scroll, 1);

  auto* separator = new QFrame(this);
  separator->setObjectName("settingsFooterSep");
  separator->setFrameShape(QFrame::HLine);
  separator->setFixedHeight(1);
  root->addWidget(separator);
  root->addSpacing(12);
  // The footer belongs to the page's own layout, not to the scroll area, so Save stays in view
  // however far the form is scrolled.
  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(0, 0, 0, 0);
  footer->addStretch();
  auto* save = roleButton("Save", "primary", this);
  save->setObjectName("settingsSaveBtn");
  save->setMinimumSize(140, 36);
  connect(save, &QPushButton::clicked, this, &SettingsPage::onSaveClicked);
  footer->addWidget(save);
  root->addLayout(footer);
}

QWidget* SettingsPage::buildRepositoryPanel(const SettingsPageState& state, QWidget* parent) {
  QWidget* panel = makePanel("Backup Repository", parent);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());

  QHBoxLayout* row = fieldRow(column, "Location:", panel);
  repoPathEdit_ = new QLineEdit(state.repoPath, panel);
  repoPathEdit_->setObjectName("settingsInput");
  repoPathEdit_->setMinimumHeight(30);
  repoPathEdit_->setPlaceholderText(QDir::homePath() + "/Backups");
  row->addWidget(repoPathEdit_, 1);
  auto* browse = roleButton("Browse...", "secondary", panel);
  browse->setObjectName("settingsSmallBtn");
  browse->setFixedWidth(95);
  connect(browse, &QPushButton::clicked, this, &SettingsPage::onBrowseClicked);
  row->addWidget(browse);

  // The indent is read from the row above: item 0 is the field label, whose fixed width is known
  // before any layout has run. With a 120-pixel label and a spacing of 8 the button starts at 128
  // pixels.
  auto* initRow = new QHBoxLayout();
  initRow->setSpacing(12);
  // Under the field, past its label.
  initRow->addSpacing(row->itemAt(0)->widget()->minimumWidth() + row->spacing());
  initButton_ = roleButton("Init Repository", "primary", panel);
  initButton_->setMinimumHeight(30);
  connect(initButton_, &QPushButton::clicked, this, &SettingsPage::onInitRepoClicked);
  initRow->addWidget(initButton_);
  initRow->addWidget(hintLabel("Create a new restic repository at this location.", panel), 1);
  column->addLayout(initRow);
  return panel;
}

QWidget* SettingsPage::buildSecurityPanel(const SettingsPageState& state, QWidget* parent) {
  QWidget* panel = makePanel("Security", parent);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  QHBoxLayout* row = fieldRow(column, "Password:", panel);
  // This field never receives the password. It is read-only and shows bullets as placeholder text
  // once a password is held; the value changes through the dialog alone.
  passwordEdit_ = new QLineEdit(panel);
  passwordEdit_->setObjectName("settingsInput");
  passwordEdit_->setEchoMode(QLineEdit::Password);
  passwordEdit_->setReadOnly(true);
  passwordEdit_->setMinimumHeight(30);
  row->addWidget(passwordEdit_, 1);
  passwordButton_ = roleButton("New", "secondary", panel);
  passwordButton_->setObjectName("settingsSmallBtn");
  passwordButton_->setFixedWidth(85);
  connect(passwordButton_, &QPushButton::clicked, this, &SettingsPage::onChangePasswordClicked);
  row->addWidget(passwordButton_);
  column->addWidget(hintLabel("Used to protect your backups. Keep it safe.", panel));
  // A password that comes with the state counts as stored already, so a Save that leaves it
  // unchanged skips the repository test. Without one, the button keeps its "New" label.
  if (!state.password.isEmpty()) {
    holdPassword(state.password);
    storedPassword_ = state.password;
  }
  return panel;
}

QWidget* SettingsPage::buildSchedulePanel(const SettingsPageState& state, QWidget* parent) {
  QWidget* panel = makePanel("Schedule", parent);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());

  QHBoxLayout* frequencyRow = fieldRow(column, "Backup Frequency:", panel);
  frequencyCombo_ = new QComboBox(panel);
  frequencyCombo_->setObjectName("settingsCombo");
  // Each choice carries its hours as item data, which Save reads back, so scheduleChoices and
  // kScheduleHours must keep the same order. A choice past the end of kScheduleHours carries 0.
  for (qsizetype i = 0; i < state.scheduleChoices.size(); ++i)
    frequencyCombo_->addItem(state.scheduleChoices[i],
                             i < qsizetype(kScheduleHours.size()) ? kScheduleHours[size_t(i)] : 0);
  frequencyCombo_->setCurrentIndex(intervalHoursToIndex(state.backupIntervalHours));
  frequencyRow->addWidget(frequencyCombo_, 1);

  QHBoxLayout* pruneRow = fieldRow(column, "Prune:", panel);
  pruneCombo_ = new QComboBox(panel);
  pruneCombo_->setObjectName("settingsCombo");
  pruneCombo_->addItems(state.prunePresets);
  // findText gives -1 for a preset that is not in the list; the first entry then stays selected,
  // and the next Save stores that one.
  const int preset = pruneCombo_->findText(state.prunePreset);
  if (preset >= 0) pruneCombo_->setCurrentIndex(preset);
  pruneRow->addWidget(pruneCombo_, 1);
  pruneDescription_ = hintLabel({}, panel);
  pruneDescription_->setWordWrap(true);
  column->addWidget(pruneDescription_);
  // Called by hand because the signal is connected only afterwards: the selection made above would
  // otherwise leave the description empty.
  onPrunePresetChanged(pruneCombo_->currentIndex());
  connect(pruneCombo_, &QComboBox::currentIndexChanged, this,
          &SettingsPage::onPrunePresetChanged);

  // On this desktop the flag maintains an autostart entry (AutostartEntry.h).
  autoStartCheck_ = new QCheckBox("Start at login (auto-start)", panel);
  autoStartCheck_->setObjectName("settingsCheckbox");
  autoStartCheck_->setChecked(state.autoStart);
  column->addWidget(autoStartCheck_);

  // StrongFocus leaves out focus by wheel, which a combo box accepts by default. Without this the
  // wheel would focus the combo before eventFilter looks, and the filter's focus test would let
  // the event through.
  for (QComboBox* combo : {frequencyCombo_, pruneCombo_}) {
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->installEventFilter(this);
  }
  return panel;
}

QWidget* SettingsPage::buildSourcesPanel(const SettingsPageState& state, QWidget* parent) {
  QWidget* panel = makePanel("Backup Sources", parent);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  // Created before the rows are appended, as they go into this model. The page owns it, not the
  // table, which only displays it.
  sourcesModel_ = new QStandardItemModel(0, 2, this);
  sourcesModel_->setHorizontalHeaderLabels({"Path", "Exclude"});
  for (const auto& [folder, preset] : state.sources) appendSourceRow(folder, preset);
  sourcesTable_ = new QTableView(panel);
  sourcesTable_->setObjectName("sourcesTable");
  sourcesTable_->setMinimumHeight(160);
  sourcesTable_->setModel(sourcesModel_);
  setupSourcesTable();
  column->addWidget(sourcesTable_, 1);
  return panel;
}

QWidget* SettingsPage::buildMaintenancePanel(QWidget* parent) {
  QWidget* panel = makePanel("Maintenance", parent);
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  checkButton_ = roleButton("Run Check", "secondary", panel);
  cleanButton_ = roleButton("Clean Unused Data", "secondary", panel);
  unlockButton_ = roleButton("Unlock Locks", "secondary", panel);
  for (QPushButton* button : {checkButton_, cleanButton_, unlockButton_}) {
    button->setMinimumHeight(30);
    // Expanding sideways makes the stacked buttons as wide as the panel, while their height stays
    // at the size hint or the 30-pixel minimum.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(button);
  }
  connect(checkButton_, &QPushButton::clicked, this, &SettingsPage::onRunCheckClicked);
  connect(cleanButton_, &QPushButton::clicked, this, &SettingsPage::onCleanUnusedClicked);
  connect(unlockButton_, &QPushButton::clicked, this, &SettingsPage::onUnlockLocksClicked);
  return panel;
}

// Replaces the password that Save will store and leaves storedPassword_ alone, so the two differ
// after a change. The argument must not be heldPassword_ itself, which is emptied before it is
// copied. The eight bullets do not tell the real length.
void SettingsPage::holdPassword(const QString& password) {
  wipeSecret(heldPassword_);
  heldPassword_ = password;
  passwordEdit_->clear();
  passwordEdit_->setPlaceholderText(kPasswordBullets);
  passwordButton_->setText("Modify");
}

// Overwrites unsaved edits, but only once the store has been read: a failed load leaves the form
// untouched. An empty stored password keeps the one held now, and an unknown prune preset keeps
// the current selection.
void SettingsPage::loadSettings() {
  AppSettings settings;
  if (service_ == nullptr || !service_->loadSettings(settings)) return;
  repoPathEdit_->setText(settings.repoPath);
  passwordEdit_->clear();
  if (!settings.password.isEmpty()) {
    holdPassword(settings.password);
    wipeSecret(storedPassword_);
    storedPassword_ = settings.password;
  }
  frequencyCombo_->setCurrentIndex(intervalHoursToIndex(settings.backupIntervalHours));
  const int preset = pruneCombo_->findText(settings.prunePreset);
  if (preset >= 0) pruneCombo_->setCurrentIndex(preset);
  autoStartCheck_->setChecked(settings.autoStart);

  // The open editor belongs to a cell of the rows removed next, so it is closed first.
  closeExcludeEditor();
  sourcesModel_->removeRows(0, sourcesModel_->rowCount());
  // The exclude list may be shorter than the source list: with three folders and one preset, the
  // second and third folder get "Standard".
  for (qsizetype i = 0; i < settings.sources.size(); ++i)
    appendSourceRow(settings.sources[i],
                    i < settings.sourceExcludes.size() ? settings.sourceExcludes[i] : "Standard");
  // This detaches and wipes the local copy only; heldPassword_ and storedPassword_ keep their
  // characters.
  wipeSecret(settings.password);
}

void SettingsPage::onBrowseClicked() {
  const QString chosen =
      pickFolder(this, "Select Repository Directory", repoPathEdit_->text().trimmed());
  // An empty result means that no folder was chosen, and the typed location stays.
  if (!chosen.isEmpty()) repoPathEdit_->setText(chosen);
}

// A held password puts the dialog in change mode and is handed over as the current one. Cancelling
// keeps it; accepting replaces it in the form, and the store sees it at the next Save.
void SettingsPage::onChangePasswordClicked() {
  const bool changeMode = !heldPassword_.isEmpty();
  PasswordDialog dialog(changeMode, this);
  if (changeMode) dialog.setCurrentPassword(heldPassword_);
  if (dialog.exec() != QDialog::Accepted) return;
  holdPassword(dialog.newPassword());
}

void SettingsPage::onPrunePresetChanged(int index) {
  // An index of -1, which a combo reports when nothing is selected, or one past the descriptions
  // leaves the last text standing.
  if (index >= 0 && index < int(kPrunePresetDescriptions.size()))
    pruneDescription_->setText(kPrunePresetDescriptions[size_t(index)]);
}

bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
  // A wheel turned over an unfocused combo would change it while the user scrolls the page.
  if (event->type() == QEvent::Wheel) {
    // The cast gives null for a watched object that is not a combo, so its wheel events go on to
    // the base class.
    auto* combo = qobject_cast<QComboBox*>(watched);
    if (combo != nullptr && !combo->hasFocus()) return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Runs in a fixed order: check the form, store it, show the stored location, update the login
// entry, test a changed password. A refusal before the store call ends the Save; a failure after
// it is reported, but the saved settings stay.
void SettingsPage::onSaveClicked() {
  // Returns nothing, so that "return refuse(...)" can show the message and leave this void
  // function in one statement.
  const auto refuse = [this](const QString& text) { BrimlowDialog::warning(this, "Save", text); };
  const QString typed = repoPathEdit_->text().trimmed();
  if (typed.isEmpty()) return refuse("Repository location is required.");
  if (heldPassword_.isEmpty()) return refuse("Password is required to access the repository.");
  // Stored absolute: a relative path would mean another folder when started elsewhere.
  const QString location = absoluteFolderPath(typed);

  AppSettings settings;
  settings.repoPath = location;
  settings.password = heldPassword_;
  settings.backupIntervalHours = frequencyCombo_->currentData().toInt();
  settings.prunePreset = pruneCombo_->currentText();
  settings.autoStart = autoStartCheck_->isChecked();
  for (int row = 0; row < sourcesModel_->rowCount(); ++row) {
    // Both columns must hold an item in each row, since item() returns null for a cell that was
    // never filled.
    const QString folder = sourcesModel_->item(row, 0)->text().trimmed();
    // A blank row is skipped before either list grows. Folder and preset are appended together
    // below, so entry i of sourceExcludes always belongs to entry i of sources.
    if (folder.isEmpty()) continue;
    const QString problem = checkSourceAgainstRepository(folder, location);
    if (!problem.isEmpty()) return refuse(problem);
    if (!QFileInfo(folder).isDir()) return refuse("Backup source folder not found:\n" + folder);
    settings.sources << absoluteFolderPath(folder);
    settings.sourceExcludes << sourcesModel_->item(row, 1)->text();
  }
  // Needs the finished list, as it compares the sources with one another, in their absolute form.
  const QString overlap = checkSourcesOverlap(settings.sources);
  if (!overlap.isEmpty()) return refuse(overlap);

  // Without a service the form is still checked, but the Save ends here with no message.
  if (service_ == nullptr) return;
  if (!service_->saveSettings(settings)) {
    wipeSecret(settings.password);
    return refuse("The settings could not be saved; the previous settings are kept.");
  }
  // Shares its buffer with heldPassword_ until the wipe detaches it, so the form still holds the
  // password for the test below.
  wipeSecret(settings.password);
  repoPathEdit_->setText(location);
  emit statusMessage(QString("Settings saved — %1").arg(location));

  QString autostartError;
  if (!applyAutostart(settings.autoStart, QString::fromStdString(platform::executablePath()),
                      &autostartError))
    refuse("The settings were saved, but the start at login could not be changed:\n" +
           autostartError);

  // A changed password is only stored, the repository keeps its key: say so at once when the
  // repository does not take the new one, rather than let the next backup fail unexplained.
  if (heldPassword_ != storedPassword_) {
    // Updated before the test and whatever its result, so saving the same password again neither
    // tests nor warns a second time.
    wipeSecret(storedPassword_);
    storedPassword_ = heldPassword_;
    // A folder that is not yet a repository has no key to compare with, so the test is left out
    // there.
    if (examineFolder(location) == FolderKind::Repository) {
      const auto opened = testOpenRepository(location, heldPassword_);
      if (!opened.ok)
        refuse("The repository did not accept the new password:\n" +
               QString::fromStdString(opened.error.message) +
               "\n\nThe settings were saved, but backups will fail until the repository's "
               "password is entered.");
    }
  }
}

}  // namespace brimlow
