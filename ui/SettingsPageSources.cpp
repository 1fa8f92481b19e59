// SettingsPage, second half: the sources table with its context menu and in-cell exclude
// editor, the maintenance buttons and the 100-ms poll that keeps them in step with the service.
#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include "service/TaskService.h"
#include "ui/ActivityKey.h"
#include "ui/BrimlowDialog.h"
#include "ui/FolderPicker.h"
#include "ui/RepositoryProbe.h"
#include "ui/SettingsPage.h"

namespace brimlow {

namespace {

// The idle captions. onPollTick puts them back on each idle tick, so a busy caption such as
// "Checking..." lasts until the service is idle again. They also serve as dialog titles.
const char* const kInitText = "Init Repository";
const char* const kCheckText = "Run Check";
const char* const kCleanText = "Clean Unused Data";
const char* const kUnlockText = "Unlock Locks";

// Cells are read-only items; the exclude preset is changed through a combo box laid over the cell,
// not by the view's own editing.
QStandardItem* fixedItem(const QString& text) {
  auto* item = new QStandardItem(text);
  item->setEditable(false);
  return item;
}

}  // namespace

// Needs sourcesModel_ to exist and should run once: a second call would connect the signals again
// and, for example, open the context menu twice.
void SettingsPage::setupSourcesTable() {
  sourcesTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sourcesTable_->setSelectionMode(QAbstractItemView::SingleSelection);
  sourcesTable_->setAlternatingRowColors(true);
  sourcesTable_->verticalHeader()->hide();
  sourcesTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  sourcesTable_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  sourcesTable_->setColumnWidth(1, 100);
  // With the view's own triggers off, a double click reaches just the handler below, which reacts
  // to column 1 and ignores the folder column.
  sourcesTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sourcesTable_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(sourcesTable_, &QWidget::customContextMenuRequested, this,
          &SettingsPage::onSourcesContextMenu);
  connect(sourcesTable_, &QAbstractItemView::doubleClicked, this,
          [this](const QModelIndex& index) {
            if (index.column() == 1) showExcludeEditor(index.row());
          });
  // An open editor stays over its own source when rows above it go, and closes with its row.
  connect(sourcesModel_, &QAbstractItemModel::rowsRemoved, this, [this] {
    // The model has already adjusted its persistent indexes when rowsRemoved arrives. With the
    // editor on row 3 and row 1 removed, the index now says row 2 and the combo moves there; if
    // row 3 itself went, the index is invalid.
    if (excludeEditor_ == nullptr) return;
    if (excludeEditorIndex_.isValid())
      placeExcludeEditor();
    else
      closeExcludeEditor();
  });
}

void SettingsPage::appendSourceRow(const QString& folder, const QString& preset) {
  sourcesModel_->appendRow({fixedItem(folder), fixedItem(preset)});
}

// Edit and Delete are offered when the click hits a row, but their handlers then work on the
// table's current row, not on pos.
void SettingsPage::onSourcesContextMenu(QPoint pos) {
  QMenu menu(this);
  menu.setObjectName("sourcesMenu");
  QAction* add = menu.addAction("Add Source...");
  QAction* edit = nullptr;
  QAction* remove = nullptr;
  if (sourcesTable_->indexAt(pos).isValid()) {
    menu.addSeparator();
    edit = menu.addAction("Edit");
    remove = menu.addAction("Delete");
  }
  QAction* chosen = menu.exec(sourcesTable_->viewport()->mapToGlobal(pos));
  // This test must come before the comparisons: over empty space edit and remove are null too, so
  // a dismissed menu would otherwise match edit and call onEditSource.
  if (chosen == nullptr) return;
  if (chosen == add)
    onAddSource();
  else if (chosen == edit)
    onEditSource();
  else if (chosen == remove)
    onDeleteSource();
}

void SettingsPage::onAddSource() {
  const QString chosen = pickFolder(this, "Select Backup Source Directory", QString());
  // An empty answer means no folder was picked, and the table stays as it was.
  if (chosen.isEmpty()) return;
  appendSourceRow(chosen, excludePresetNames().first());
  sourcesTable_->selectRow(sourcesModel_->rowCount() - 1);
}

// Replaces the folder text alone; the row keeps its place and its exclude preset.
void SettingsPage::onEditSource() {
  const QModelIndex current = sourcesTable_->currentIndex();
  if (!current.isValid()) return;
  QStandardItem* path = sourcesModel_->item(current.row(), 0);
  const QString chosen = pickFolder(this, "Select Backup Source Directory", path->text());
  if (!chosen.isEmpty()) path->setText(chosen);
}

void SettingsPage::onDeleteSource() {
  const QModelIndex current = sourcesTable_->currentIndex();
  if (!current.isValid()) return;
  const QString folder = sourcesModel_->item(current.row(), 0)->text();
  if (!BrimlowDialog::question(this, "Delete Source", "Remove this backup source?\n\n" + folder))
    return;
  // The question ran an event loop: find the row again by its persistent index.
  const QPersistentModelIndex row(current);
  if (row.isValid()) sourcesModel_->removeRow(row.row());
}

// Closes a previous editor first, so at most one is open. Because the range check comes
// afterwards, a row outside the table just closes the old editor.
void SettingsPage::showExcludeEditor(int row) {
  closeExcludeEditor();
  if (row < 0 || row >= sourcesModel_->rowCount()) return;
  excludeEditorIndex_ = QPersistentModelIndex(sourcesModel_->index(row, 1));
  // The viewport is the parent because visualRect, used for placing the combo, answers in viewport
  // coordinates.
  excludeEditor_ = new QComboBox(sourcesTable_->viewport());
  excludeEditor_->setObjectName("excludeEditor");
  // The page's combos are taller than a table row; this one must fit its cell.
  excludeEditor_->setStyleSheet("QComboBox#excludeEditor{min-height:0px;padding:0px 6px;}");
  excludeEditor_->addItems(excludePresetNames());
  // findText gives -1 for a preset name that is not in the list. The combo then stays on its first
  // entry, and the cell keeps its old text until the user picks something.
  const int current = excludeEditor_->findText(sourcesModel_->item(row, 1)->text());
  if (current >= 0) excludeEditor_->setCurrentIndex(current);
  placeExcludeEditor();
  excludeEditor_->show();
  excludeEditor_->setFocus();
  // activated fires on a user's choice, also when the same entry is picked again, so that choice
  // closes the editor too. The row is read from the persistent index at that moment, since the row
  // passed in may have shifted.
  connect(excludeEditor_, &QComboBox::activated, this, [this] {
    if (excludeEditorIndex_.isValid()) onSourceExcludeChanged(excludeEditorIndex_.row());
  });
}

// Callers must have an open editor and a valid excludeEditorIndex_; neither is checked here.
void SettingsPage::placeExcludeEditor() {
  excludeEditor_->setGeometry(sourcesTable_->visualRect(excludeEditorIndex_));
}

// Can run inside the combo's own activated signal, by way of onSourceExcludeChanged, so the combo
// is deleted later and not at once. The pointer is cleared immediately, which lets
// showExcludeEditor create the next one straight away. Does no harm when no editor is open.
void SettingsPage::closeExcludeEditor() {
  if (excludeEditor_ != nullptr) excludeEditor_->deleteLater();
  excludeEditor_ = nullptr;
  excludeEditorIndex_ = QPersistentModelIndex();
}

// Does nothing unless `row` is the row being edited. The text is written before closing, because
// closing clears both the combo pointer and the index.
void SettingsPage::onSourceExcludeChanged(int row) {
  if (excludeEditor_ == nullptr || !excludeEditorIndex_.isValid() ||
      excludeEditorIndex_.row() != row)
    return;
  sourcesModel_->itemFromIndex(excludeEditorIndex_)->setText(excludeEditor_->currentText());
  closeExcludeEditor();
}

void SettingsPage::setMaintenanceEnabled(bool on) {
  for (QPushButton* button : {initButton_, checkButton_, cleanButton_, unlockButton_})
    if (button != nullptr) button->setEnabled(on);
}

// Checks service, location and password in that order, then asks for confirmation. The result of
// an accepted request is not known here: initQueued_ makes later poll ticks look for it in
// reportFinishedInit.
void SettingsPage::onInitRepoClicked() {
  const QString title = "Init Repository";
  if (service_ == nullptr)
    return BrimlowDialog::information(this, title, "TaskService not available.");
  const QString location = repoPathEdit_->text().trimmed();
  if (location.isEmpty())
    return BrimlowDialog::warning(this, title, "Please enter a repository location first.");
  if (heldPassword_.isEmpty())
    return BrimlowDialog::warning(this, title, "Please enter a password first.");
  if (!BrimlowDialog::question(
          this, title,
          QString("Create a new restic repository at:\n\n%1\n\nContinue?").arg(location)))
    return;

  setMaintenanceEnabled(false);
  initButton_->setText("Initializing...");
  emit statusMessage("Initializing repository...");
  // Taken before the request. If it were taken afterwards, a quick job's row could already be part
  // of the baseline, and reportFinishedInit would go on waiting for a change.
  initBaseline_ = newestActivityKey(service_->auditEntries());
  if (service_->requestInit(absoluteFolderPath(location), heldPassword_)) {
    initQueued_ = true;
    return;
  }
  // A refused request is undone here by hand, as the buttons and the caption were changed before
  // asking.
  setMaintenanceEnabled(true);
  initButton_->setText(kInitText);
  emit statusMessage("Failed to start initialization");
  BrimlowDialog::warning(this, title, "Failed to start initialization — service is busy");
}

// The caller's request has already been made when this runs, since `accepted` is its result. A
// refusal therefore leaves buttons and captions untouched, and there is nothing to undo. After an
// acceptance, onPollTick restores both.
void SettingsPage::startJob(bool accepted, QPushButton* button, const QString& title,
                            const QString& acceptance, const QString& busyText,
                            const QString& refusal) {
  if (!accepted) {
    emit statusMessage(refusal);
    BrimlowDialog::warning(this, title, refusal);
    return;
  }
  setMaintenanceEnabled(false);
  emit statusMessage(acceptance);
  button->setText(busyText);
}

void SettingsPage::onRunCheckClicked() {
  if (service_ == nullptr) return;
  startJob(service_->requestCheck(), checkButton_, kCheckText, "Running repository check...",
           "Checking...", "Cannot start check — service is busy");
}

void SettingsPage::onCleanUnusedClicked() {
  if (service_ == nullptr) return;
  startJob(service_->requestPrune(), cleanButton_, kCleanText, "Cleaning unused data...",
           "Cleaning...", "Cannot start prune — service is busy");
}

void SettingsPage::onUnlockLocksClicked() {
  if (service_ == nullptr) return;
  startJob(service_->requestUnlockLocks(), unlockButton_, kUnlockText, "Unlocking stale locks...",
           "Unlocking...", "Cannot unlock — service is busy");
}

// Requires service_ to be set. The buttons follow the service's state, not the clicks on this
// page, so they are also disabled during a job started elsewhere.
void SettingsPage::onPollTick() {
  const TaskProgress progress = service_->progress();
  const bool idle = progress.state == int(TaskState::Idle);
  setMaintenanceEnabled(idle);
  // While busy, the progress text is sent again on each tick and the captions are left as the
  // start of the job set them.
  if (!idle) {
    emit statusMessage(progress.messageText());
    return;
  }
  initButton_->setText(kInitText);
  checkButton_->setText(kCheckText);
  cleanButton_->setText(kCleanText);
  unlockButton_->setText(kUnlockText);
  if (initQueued_) reportFinishedInit();
}

void SettingsPage::reportFinishedInit() {
  // The job reloads the activity rows before the service turns idle, so once the init has run
  // its row is the newest. An idle tick before the worker took the job finds no new row yet.
  const QList<AuditEntry> entries = service_->auditEntries();
  // An unchanged key leaves initQueued_ set, so the next idle tick looks again.
  if (newestActivityKey(entries) == initBaseline_) return;
  // Cleared before the warning opens, so that a tick arriving while it is shown does not report
  // the same failure twice.
  initQueued_ = false;
  // No rows at all: the activity could not be read back, so there is no row of the init to
  // report from; the service logs why.
  if (entries.isEmpty() || entries.first().type != "Init" || entries.first().status == "done")
    return;
  // Reached when the newest row is an Init that did not end as "done"; a successful init ends
  // silently above.
  BrimlowDialog::warning(this, kInitText,
                         "Failed to initialize repository:\n" + entries.first().detail);
}

}  // namespace brimlow
