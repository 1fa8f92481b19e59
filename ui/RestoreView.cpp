// The Snapshots page's restore view: one snapshot's summary, its contents as a tree, and the
// restore options. The job itself is the task service's; the view only queues it.
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include <unordered_map>

#include "service/SecretText.h"
#include "service/TaskService.h"
#include "ui/ActionButton.h"
#include "ui/BrimlowDialog.h"
#include "ui/FormatSize.h"
#include "ui/RestoreTarget.h"
#include "ui/SnapshotViewParts.h"
#include "ui/SnapshotsPage.h"

namespace brimlow {

namespace {

// Names of files and folders use the first colour; sizes and the message row of
// showContentsMessage() use the second.
const QColor kNameColour(34, 39, 46);
const QColor kSizeColour(139, 148, 160);

// The object name is what the style sheet selects the label by.
QLabel* cardLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

// Creates the widgets and connections once; showRestoreView() later fills them for each snapshot.
// The members set here (tree model, target edit, both combos, start button) are what the other
// restore methods work on, so those need this to have run.
QWidget* SnapshotsPage::buildRestoreView() {
  QWidget* view = nullptr;
  QVBoxLayout* root = addViewRoot(this, "restoreSnapshotView", &view);

  QWidget* summary = nullptr;
  // Some room between the columns, so a long value never runs into the next one.
  QBoxLayout* summaryRow = addDarkCard(view, Qt::Horizontal, 24, 18, 24, 18, 16, &summary);
  // An id has no place to wrap: its column gets the room for all 64 digits in the style
  // sheet's small fixed-width font (property "kind"), the time the little it needs.
  summaryRow->addLayout(captionedValue(summary, "Snapshot ID", "restoreSummaryValue", 4), 3);
  // The stretch factors 3, 1 and 2 share the spare width: of 600 spare pixels the id gets about
  // 300, the time 100 and the path 200.
  summaryRow->addLayout(captionedValue(summary, "Snapshot Time", "restoreSummaryValue", 4), 1);
  summaryRow->addLayout(captionedValue(summary, "Source Path", "restoreSummaryValue", 4), 2);
  // Children are found in the order they were added, so the first is the id. showRestoreView()
  // relies on the same order for all three values; adding a column in front of them shifts both.
  summary->findChildren<QLabel*>("restoreSummaryValue").first()->setProperty("kind", "id");
  root->addWidget(summary, 0);

  auto* body = new QHBoxLayout();
  body->setSpacing(14);
  QWidget* contents = nullptr;
  QBoxLayout* contentsColumn = addDarkCard(view, Qt::Vertical, 0, 0, 0, 0, 0, &contents);
  contentsColumn->addWidget(cardLabel("Snapshot Contents", "snapshotCardTitle", contents));
  // Owned by the page, since setModel() does not take ownership.
  contentsModel_ = new QStandardItemModel(0, 2, this);
  contentsModel_->setHorizontalHeaderLabels({"Name", "Size"});
  contentsTree_ = new QTreeView(contents);
  contentsTree_->setObjectName("snapshotContentsTree");
  contentsTree_->setModel(contentsModel_);
  contentsTree_->setSelectionMode(QAbstractItemView::SingleSelection);
  contentsTree_->setAlternatingRowColors(true);
  // Otherwise the header would stretch the Size column and override the resize mode set for it
  // below.
  contentsTree_->header()->setStretchLastSection(false);
  contentsTree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  contentsTree_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  contentsColumn->addWidget(contentsTree_, 1);
  body->addWidget(contents, 55);

  QWidget* options = nullptr;
  QBoxLayout* optionsColumn = addDarkCard(view, Qt::Vertical, 20, 16, 20, 16, 10, &options);
  optionsColumn->addWidget(cardLabel("Restore Options", "snapshotCardTitle", options));
  optionsColumn->addWidget(cardLabel("Target folder", "snapshotCardLabel", options));
  auto* targetRow = new QHBoxLayout();
  targetRow->setSpacing(6);
  restoreTargetEdit_ = new QLineEdit(options);
  restoreTargetEdit_->setObjectName("snapshotDarkInput");
  targetRow->addWidget(restoreTargetEdit_, 1);
  auto* browse = new QPushButton("Browse...", options);
  browse->setObjectName("settingsSmallBtn");
  browse->setProperty("role", "secondary");
  browse->setMinimumWidth(80);
  browse->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  browse->setCursor(Qt::PointingHandCursor);
  connect(browse, &QPushButton::clicked, this, &SnapshotsPage::pickRestoreTarget);
  targetRow->addWidget(browse);
  optionsColumn->addLayout(targetRow);
  optionsColumn->addWidget(cardLabel("Restore mode", "snapshotCardLabel", options));
  restoreModeCombo_ = new QComboBox(options);
  restoreModeCombo_->setObjectName("snapshotFilterCombo");
  // startRestore() goes by position, not text: index 1 is the dry run.
  restoreModeCombo_->addItems({"Restore files", "Dry-run (simulate)"});
  optionsColumn->addWidget(restoreModeCombo_);
  optionsColumn->addWidget(cardLabel("Overwrite behavior", "snapshotCardLabel", options));
  overwriteModeCombo_ = new QComboBox(options);
  overwriteModeCombo_->setObjectName("snapshotFilterCombo");
  // Keep in the order of kModes in startRestore(), which is indexed by the position chosen here.
  overwriteModeCombo_->addItems({"Overwrite always", "If newer", "Never overwrite"});
  optionsColumn->addWidget(overwriteModeCombo_);
  optionsColumn->addStretch();
  body->addWidget(options, 45);
  root->addLayout(body, 1);

  QHBoxLayout* barRow = nullptr;
  QPushButton* back = addBackBar(view, root, tr("Back"), "restoreBackBtn", &barRow);
  connect(back, &QPushButton::clicked, this, &SnapshotsPage::showBrowseView);
  ActionButton* start = makeActionButton(tr("Start Restore"), "startRestoreBtn", "primary", 140,
                                         back->parentWidget());
  start->reserveTexts({tr("Restoring...")});
  startRestoreButton_ = start;
  connect(startRestoreButton_, &QPushButton::clicked, this, &SnapshotsPage::startRestore);
  barRow->addWidget(startRestoreButton_);
  return view;
}

// Switches the page to the restore view for the last selected snapshot. It does nothing when there
// is no selection or the last id is empty.
void SnapshotsPage::showRestoreView() {
  if (selectedSnapshotIds_.isEmpty() || selectedSnapshotIds_.last().isEmpty()) return;
  const QString id = selectedSnapshotIds_.last();
  // Fixes the snapshot for the whole visit: resetRestoreChoices() and startRestore() read this
  // member, not the selection, so it must be set before the reset below.
  restoreSnapshotId_ = id;
  titleLabel_->setText("Restore Snapshot");
  subtitleLabel_->setText("Restore the selected snapshot to a target location.");
  // The snapshot being restored speaks for itself: the table's current row follows keyboard
  // moves without a click, so it may be another snapshot or a group header.
  const QList<QLabel*> values = findChildren<QLabel*>("restoreSummaryValue");
  values[0]->setText(id);
  values[1]->setText(timeForSnapshot(id));
  values[2]->setText(sourcePathForSnapshot(id));
  // Each visit starts from the defaults; a target or mode entered for an earlier snapshot is not
  // carried over.
  resetRestoreChoices();
  // The file list is requested, not waited for. The id and the ticket record which request the
  // view is waiting on, so an answer to an earlier one can be told apart.
  pendingFileTreeId_ = id;
  if (taskService_) fileTreeTicket_ = taskService_->requestListFiles(id.toStdString());
  viewStack_->setCurrentIndex(1);
}

// Proposes the snapshot's own source folder as the target, but only when it is a single path.
// "/home/u/docs" is taken as it is; "/home/u/docs, /etc" holds the list separator and gives the
// Restore folder in the home directory, as does an empty source. A single folder with ", " in its
// name is treated like a list as well.
void SnapshotsPage::resetRestoreChoices() {
  const QString source = sourcePathForSnapshot(restoreSnapshotId_);
  restoreTargetEdit_->setText(source.isEmpty() || source.contains(QStringLiteral(", "))
                                  ? QDir::homePath() + QStringLiteral("/Restore")
                                  : source);
  restoreTargetEdit_->setCursorPosition(0);  // a long path shows its start
  restoreModeCombo_->setCurrentIndex(0);
  // Index 1 is "If newer", which matters because the proposed target can be the original folder
  // with live files in it.
  overwriteModeCombo_->setCurrentIndex(1);
}

// Checks the snapshot first, then the target, and queues the job only when both pass. A failed
// check shows a warning and leaves the view and its choices as they are.
void SnapshotsPage::startRestore() {
  if (!taskService_ || restoreSnapshotId_.isEmpty()) return;
  // The snapshot can have disappeared from the list since the view was opened.
  if (!isListed(restoreSnapshotId_)) {
    BrimlowDialog::warning(this, "Restore", QString::fromUtf8(kSnapshotChangedOutside));
    return;
  }
  const QString target = restoreTargetEdit_->text();
  AppSettings settings;
  taskService_->loadSettings(settings);
  // Only the repository's path is wanted; the password the settings bring along goes at once.
  wipeSecret(settings.password);
  // An empty text means the target is acceptable. Exactly the string checked here is passed on to
  // the job, without trimming in between.
  const QString refusal = restoreTargetRefusal(target, settings.repoPath);
  if (!refusal.isEmpty()) {
    BrimlowDialog::warning(this, "Restore", refusal);
    return;
  }
  // The values the service gets, in the order of the combo's entries.
  static const char* const kModes[] = {"overwrite", "if-newer", "never"};
  const int choice = overwriteModeCombo_->currentIndex();
  // An index other than 0 or 1, including the -1 of a combo without a selection, falls back to
  // "never", the choice that overwrites nothing.
  const QString mode = QString::fromLatin1(choice == 0 || choice == 1 ? kModes[choice] : kModes[2]);
  const bool dryRun = restoreModeCombo_->currentIndex() == 1;
  const bool queued = taskService_->requestRestore(restoreSnapshotId_, target, mode, dryRun);
  // The button says "Restoring..." only when the service took the job; after a refusal it returns
  // to its normal text.
  startRestoreButton_->setText(queued ? tr("Restoring...") : tr("Start Restore"));
}

// Replaces the tree with a single row. The second, empty cell fills the Size column.
void SnapshotsPage::showContentsMessage(const QString& text) {
  contentsModel_->removeRows(0, contentsModel_->rowCount());
  contentsModel_->appendRow({colouredCell(text, kSizeColour), colouredCell({}, kSizeColour)});
}

// Turns a flat list of paths into a tree, adding a row for each path component not seen before.
// For "/home/a.txt" it adds "home" and, below it, "a.txt" with its size; "/home/b.txt" then finds
// "home" and adds only "b.txt". Parent folders are created even if the list has no entry for them,
// and the rows keep the order of the list.
void SnapshotsPage::fillFileTree(const std::vector<SnapshotFileInfo>& files) {
  if (!contentsModel_) return;
  if (files.empty()) {
    showContentsMessage("No files found in snapshot.");
    return;
  }
  contentsModel_->removeRows(0, contentsModel_->rowCount());
  // Children by name, per item, for this fill only: a linear search of the children would make
  // a large folder quadratic.
  std::unordered_map<QStandardItem*, std::unordered_map<QString, QStandardItem*>> children;
  QStandardItem* root = contentsModel_->invisibleRootItem();
  for (const SnapshotFileInfo& file : files) {
    // Skipping empty parts drops the leading slash and doubled ones; the path "/" has no parts and
    // adds nothing.
    const QStringList parts =
        QString::fromStdString(file.path).split('/', Qt::SkipEmptyParts);
    QStandardItem* current = root;
    for (qsizetype i = 0; i < parts.size(); ++i) {
      // Creates an empty map the first time a parent is met. The item pointers work as keys
      // because no row is removed during the fill.
      auto& named = children[current];
      const auto found = named.find(parts[i]);
      // A known component is only descended into, so a repeated path or a folder listed after its
      // files adds no second row.
      if (found != named.end()) {
        current = found->second;
        continue;
      }
      QStandardItem* item = colouredCell(parts[i], kNameColour);
      // Only the last component of an entry of type "file" gets a size. Folders get a name cell
      // alone and their Size column stays blank.
      if (i == parts.size() - 1 && file.type == "file") {
        QStandardItem* size = colouredCell(formatSize(int64_t(file.size)), kSizeColour);
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        current->appendRow({item, size});
      } else {
        current->appendRow(item);
      }
      // Registers the new item under its parent, so later paths with the same prefix find it, then
      // makes it the parent of the next component.
      named.emplace(parts[i], item);
      current = item;
    }
  }
}

}  // namespace brimlow
