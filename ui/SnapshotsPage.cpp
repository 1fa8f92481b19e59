#include "ui/SnapshotsPage.h"

#include <QDate>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "service/TaskService.h"
#include "ui/ActionButton.h"
#include "ui/BrimlowDialog.h"
#include "ui/BrimlowTagDialog.h"
#include "ui/DetailsDelegate.h"
#include "ui/PageHeading.h"
#include "ui/SnapshotCompare.h"
#include "ui/SnapshotTableModel.h"

namespace brimlow {

namespace {

const char* const kBrowseSubtitle = "Browse repository history and manage snapshot operations.";
const QString kProtectedTag = QStringLiteral("protected");

SnapshotsPage::FolderOpener& folderOpener() {
  static SnapshotsPage::FolderOpener opener = [](const QString& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  };
  return opener;
}

SnapshotsPage::FolderPicker& folderPicker() {
  static SnapshotsPage::FolderPicker picker = [](QWidget* parent, const QString& caption,
                                                 const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
  };
  return picker;
}

}  // namespace

void SnapshotsPage::setFolderOpener(FolderOpener opener) { folderOpener() = std::move(opener); }
void SnapshotsPage::setFolderPicker(FolderPicker picker) { folderPicker() = std::move(picker); }

SnapshotsPage::SnapshotsPage(const SnapshotsPageState& /*state*/, TaskService* service,
                             QWidget* parent)
    : QWidget(parent), taskService_(service) {
  buildUi();
  // Without a service the timer still takes in the result of a diff started by showDiff.
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(100);
  connect(pollTimer_, &QTimer::timeout, this, &SnapshotsPage::onPollTick);
  pollTimer_->start();
}

SnapshotsPage::~SnapshotsPage() = default;

void SnapshotsPage::buildUi() {
  setObjectName("snapshotsPage");
  setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 24, 28, 20);
  column->setSpacing(0);
  addPageHeading(this, column, "snapshotsHeadingBar", "Snapshots", kBrowseSubtitle);
  titleLabel_ = findChild<QLabel*>("headingTitle");
  subtitleLabel_ = findChild<QLabel*>("headingSubtitle");

  viewStack_ = new QStackedWidget(this);
  viewStack_->setObjectName("snapshotsViewStack");
  viewStack_->addWidget(buildBrowseView());
  viewStack_->addWidget(buildRestoreView());
  viewStack_->addWidget(buildCompareView());
  viewStack_->setCurrentIndex(0);
  column->addWidget(viewStack_, 1);
}

QWidget* SnapshotsPage::buildBrowseView() {
  auto* view = new QWidget(this);
  view->setObjectName("snapshotBrowseView");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  tableModel_ = new SnapshotTableModel(this);
  snapshotTable_ = new QTableView(view);
  snapshotTable_->setObjectName("snapshotTable");
  snapshotTable_->setModel(tableModel_);
  snapshotTable_->setItemDelegateForColumn(3, new DetailsDelegate(snapshotTable_));
  // The page alone decides what is highlighted (selectForCompare, reselectRows): the view's own
  // selection handling would let a drag, the space bar or Ctrl+A highlight rows that no action
  // uses.
  snapshotTable_->setSelectionMode(QAbstractItemView::NoSelection);
  snapshotTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  snapshotTable_->setAlternatingRowColors(true);
  snapshotTable_->setShowGrid(false);
  snapshotTable_->verticalHeader()->setVisible(false);
  snapshotTable_->verticalHeader()->setDefaultSectionSize(34);
  QHeaderView* header = snapshotTable_->horizontalHeader();
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setMinimumSectionSize(80);
  const int widths[] = {200, 140, 160};
  for (int section = 0; section < 3; ++section) {
    header->setSectionResizeMode(section, QHeaderView::Interactive);
    header->resizeSection(section, widths[section]);
  }
  header->setSectionResizeMode(3, QHeaderView::Stretch);
  header->setSectionResizeMode(4, QHeaderView::Stretch);
  connect(snapshotTable_, &QTableView::clicked, this, [this](const QModelIndex& index) {
    selectForCompare(index, QGuiApplication::keyboardModifiers());
  });
  snapshotTable_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(snapshotTable_, &QWidget::customContextMenuRequested, this,
          &SnapshotsPage::onSnapshotContextMenu);
  column->addWidget(snapshotTable_, 1);

  auto* bar = new QWidget(view);
  bar->setObjectName("snapshotActionBar");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(20, 10, 20, 10);
  row->setSpacing(8);
  // Where the mounted snapshot can be found: on this platform a folder, not a drive letter.
  mountStatusLabel_ = new QLabel(bar);
  mountStatusLabel_->setObjectName("snapshotMountStatus");
  mountStatusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(mountStatusLabel_, 1);
  restoreButton_ = makeActionButton(tr("Restore..."), "snapshotRestoreBtn", "secondary", 120, bar);
  mountButton_ = makeActionButton(tr("Mount"), "snapshotMountBtn", "primary", 110, bar);
  unmountButton_ = makeActionButton(tr("Unmount"), "snapshotUnmountBtn", "secondary", 110, bar);
  for (QPushButton* button : {restoreButton_, mountButton_, unmountButton_}) {
    button->setEnabled(false);
    row->addWidget(button);
  }
  connect(restoreButton_, &QPushButton::clicked, this, &SnapshotsPage::showRestoreView);
  connect(mountButton_, &QPushButton::clicked, this, &SnapshotsPage::onMountClicked);
  connect(unmountButton_, &QPushButton::clicked, this, &SnapshotsPage::onUnmountClicked);
  column->addWidget(bar, 0);
  return view;
}

void SnapshotsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Another client may have changed the repository meanwhile: the worker looks at its
  // snapshot folder and loads the list again when it changed.
  if (taskService_) taskService_->requestSnapshotFolderCheck();
  // Spontaneous shows are the desktop's (the window coming back from minimised), not a visit.
  if (!event->spontaneous() && viewStack_->currentIndex() == 1) resetRestoreChoices();
}

void SnapshotsPage::showBrowseView() {
  if (viewStack_->currentIndex() == 2) closeCompare();
  viewStack_->setCurrentIndex(0);
  titleLabel_->setText("Snapshots");
  subtitleLabel_->setText(kBrowseSubtitle);
}

void SnapshotsPage::onPollTick() {
  takeFinishedDiff();
  if (!taskService_) return;
  if (comparePending_) takeCompareListings();
  const int state = taskService_->progress().state;
  if (state == 0) {
    if (lastPolledState_ != 0 || snapshotRows_.isEmpty() ||
        taskService_->snapshotsVersion() != loadedSnapshotsVersion_) {
      loadRealSnapshots();
      updateActionButtons();
    }
    if (!pendingFileTreeId_.isEmpty()) {
      const FileListResult result = taskService_->snapshotFilesResult();
      if (result.ticket == fileTreeTicket_ && result.status != DataResultStatus::Pending) {
        if (result.status == DataResultStatus::Delivered)
          fillFileTree(result.files);
        else if (result.status == DataResultStatus::Gone)
          showContentsMessage(QString::fromUtf8(kSnapshotChangedOutside));
        else
          showContentsMessage("The snapshot's files could not be listed.");
        pendingFileTreeId_.clear();
      }
    }
    startRestoreButton_->setText(tr("Start Restore"));
    startRestoreButton_->setEnabled(true);
  }
  lastPolledState_ = state;
}

void SnapshotsPage::loadRealSnapshots() {
  if (!taskService_) return;
  // Taken before the list: a replacement in between is loaded at the next tick.
  loadedSnapshotsVersion_ = taskService_->snapshotsVersion();
  const std::vector<SnapshotInfo> snapshots = taskService_->snapshots();
  if (snapshots.empty()) return;
  snapshotRows_ =
      buildSnapshotRows(snapshots, QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
  // Spans outlive a model reset: without clearing them, a snapshot row that moved to an old
  // header position would show only its time across the whole table.
  snapshotTable_->clearSpans();
  tableModel_->setRows(snapshotRows_);
  for (int row = 0; row < snapshotRows_.size(); ++row)
    if (snapshotRows_[row].isGroupHeader) snapshotTable_->setSpan(row, 0, 1, 5);
  // The picked snapshots follow the data: a snapshot that is gone (forgotten, pruned) can no
  // longer be restored or mounted, so it leaves the selection.
  QStringList kept;
  for (const QString& id : selectedSnapshotIds_)
    if (isListed(id)) kept << id;
  selectedSnapshotIds_ = kept;
  reselectRows();
  updateActionButtons();
  // The open restore view's snapshot went with the reload (a job or request found it gone):
  // its contents and a restore of it would be of a snapshot that is no longer there.
  if (viewStack_->currentIndex() == 1 && !restoreSnapshotId_.isEmpty() &&
      !isListed(restoreSnapshotId_)) {
    pendingFileTreeId_.clear();
    showContentsMessage(QString::fromUtf8(kSnapshotChangedOutside));
  }
}

bool SnapshotsPage::isListed(const QString& id) const {
  return std::any_of(snapshotRows_.begin(), snapshotRows_.end(),
                     [&](const SnapshotRow& row) { return row.snapshotId == id; });
}

void SnapshotsPage::reselectRows() {
  snapshotTable_->clearSelection();
  QItemSelectionModel* selection = snapshotTable_->selectionModel();
  for (int row = 0; row < tableModel_->rowCount(); ++row) {
    const QString id =
        tableModel_->index(row, 1).data(SnapshotTableModel::SnapshotIdRole).toString();
    if (!id.isEmpty() && selectedSnapshotIds_.contains(id))
      selection->select(tableModel_->index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

void SnapshotsPage::selectForCompare(const QModelIndex& index, Qt::KeyboardModifiers modifiers) {
  if (!index.isValid() ||
      tableModel_->data(index, SnapshotTableModel::GroupHeaderRole).toBool())
    return;
  const QString id = tableModel_->index(index.row(), 1)
                         .data(SnapshotTableModel::SnapshotIdRole)
                         .toString();
  if (id.isEmpty()) return;
  if (modifiers & (Qt::ControlModifier | Qt::ShiftModifier)) {
    // Ctrl+click adds a row (the oldest pick goes beyond two) or takes a picked one away.
    if (selectedSnapshotIds_.contains(id)) {
      selectedSnapshotIds_.removeAll(id);
    } else {
      selectedSnapshotIds_.append(id);
      if (selectedSnapshotIds_.size() > 2) selectedSnapshotIds_.removeFirst();
    }
  } else {
    selectedSnapshotIds_ = QStringList{id};
  }
  reselectRows();
  updateActionButtons();
}

void SnapshotsPage::updateActionButtons() {
  // Restore and Mount act on one snapshot: with two rows highlighted (a compare's pick) they
  // would have to choose one of them behind the user's back.
  const bool single = selectedSnapshotIds_.size() == 1;
  const bool mounted = taskService_ && taskService_->isMounted();
  restoreButton_->setEnabled(single);
  mountButton_->setEnabled(single && taskService_ && !mounted);
  unmountButton_->setEnabled(taskService_ && mounted);
  if (!mounted) mountStatusLabel_->clear();
}

void SnapshotsPage::onMountClicked() {
  if (!taskService_ || selectedSnapshotIds_.size() != 1) return;
  const QString id = selectedSnapshotIds_.last();
  mountButton_->setEnabled(false);
  unmountButton_->setEnabled(false);
  const bool mounted = taskService_->mountSnapshot(id.toStdString(), "/backup/");
  updateActionButtons();
  if (!mounted) {
    BrimlowDialog::warning(this, "Mount",
                           QString::fromStdString(taskService_->lastMountError()));
    return;
  }
  const QString folder = QString::fromStdString(taskService_->lastMountFolder());
  mountStatusLabel_->setText(QStringLiteral("Snapshot mounted at %1").arg(folder));
  folderOpener()(folder);
}

void SnapshotsPage::onUnmountClicked() {
  if (!taskService_) return;
  mountButton_->setEnabled(false);
  unmountButton_->setEnabled(false);
  taskService_->unmountSnapshot();
  updateActionButtons();
}

void SnapshotsPage::onSnapshotContextMenu(const QPoint& pos) {
  const QModelIndex index = snapshotTable_->indexAt(pos);
  if (!index.isValid() ||
      tableModel_->data(index, SnapshotTableModel::GroupHeaderRole).toBool())
    return;
  const QString id = tableModel_->index(index.row(), 1)
                         .data(SnapshotTableModel::SnapshotIdRole)
                         .toString();
  if (id.isEmpty()) return;
  // The menu acts on what is highlighted: a right-click outside the picked rows picks its row,
  // as a plain click would.
  if (!selectedSnapshotIds_.contains(id)) selectForCompare(index);
  const QStringList picked = selectedSnapshotIds_;
  QMenu menu(this);
  menu.setObjectName("snapshotContextMenu");
  QAction* tagsAction = menu.addAction("Manage Tags...");
  QAction* compareAction = nullptr;
  if (picked.size() == 2) {
    menu.addSeparator();
    compareAction = menu.addAction("Compare");
  }
  QAction* chosen = menu.exec(snapshotTable_->viewport()->mapToGlobal(pos));
  // The poll runs while the menu is open: a reload may have taken the picked snapshots away
  // (forgotten or pruned by a job that just ended), and the choice was made on the rows as
  // they were, so it acts only on an unchanged pick.
  if (!chosen || selectedSnapshotIds_ != picked) return;
  if (chosen == compareAction)
    showCompareView(picked[0], picked[1]);
  else if (chosen == tagsAction)
    editTags(id);
}

void SnapshotsPage::editTags(const QString& snapshotId) {
  const auto row = std::find_if(snapshotRows_.begin(), snapshotRows_.end(),
                                [&](const SnapshotRow& r) { return r.snapshotId == snapshotId; });
  if (row == snapshotRows_.end()) return;
  // The document's own array: a tag may itself contain ", ", which the joined text loses.
  const QStringList current = row->tagList;
  QStringList shown;
  for (const QString& tag : current)
    if (tag != kProtectedTag) shown << tag;

  BrimlowTagDialog dialog(shown, this);
  if (dialog.exec() != QDialog::Accepted || !taskService_) return;
  // OK on the field as it was shown is no edit: a snapshot tagged only "protected" opens with
  // an empty field, and taking that for "remove all tags" would drop the protection of a
  // backup the user only looked at.
  if (!dialog.isChanged()) return;
  QStringList tags = dialog.tags();
  // Every snapshot that keeps a tag is kept from retention; a field the user emptied removes
  // every tag, "protected" too, as the dialog's hint says.
  if (!tags.isEmpty() && !tags.contains(kProtectedTag)) tags.prepend(kProtectedTag);
  // The same tags again (in another order, say) are no request: rewriting would gain nothing
  // and cost a new id.
  QStringList before = current, after = tags;
  before.sort();
  after.sort();
  if (before == after) return;

  std::vector<std::string> utf8;
  for (const QString& tag : tags) utf8.push_back(tag.toStdString());
  const ResticResult<std::string> result =
      taskService_->setSnapshotTags(snapshotId.toStdString(), utf8);
  if (!result.ok) {
    const bool gone = result.error.message == kSnapshotChangedOutside;
    BrimlowDialog::warning(this, "Manage Tags",
                           gone ? QString::fromUtf8(kSnapshotChangedOutside)
                                : QStringLiteral("The tags could not be changed: %1")
                                      .arg(QString::fromStdString(result.error.message)));
    // The service has listed the repository again: the row the user picked is gone.
    if (gone) loadRealSnapshots();
    return;
  }
  followRetaggedSnapshot(snapshotId, QString::fromStdString(result.value));
  loadRealSnapshots();
}

void SnapshotsPage::followRetaggedSnapshot(const QString& oldId, const QString& newId) {
  for (QString& id : selectedSnapshotIds_)
    if (id == oldId) id = newId;
  if (restoreSnapshotId_ == oldId) restoreSnapshotId_ = newId;
}

QString SnapshotsPage::sourcePathForSnapshot(const QString& id) const {
  for (const SnapshotRow& row : snapshotRows_)
    if (row.snapshotId == id) return row.sourcePath;
  return {};
}

QString SnapshotsPage::timeForSnapshot(const QString& id) const {
  for (const SnapshotRow& row : snapshotRows_)
    if (row.snapshotId == id) return row.timeText;
  return {};
}

void SnapshotsPage::pickRestoreTarget() {
  const QString folder =
      folderPicker()(this, "Select Restore Target", restoreTargetEdit_->text());
  if (!folder.isEmpty()) restoreTargetEdit_->setText(folder);
}

}  // namespace brimlow
