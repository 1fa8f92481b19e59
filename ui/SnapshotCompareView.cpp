// The Snapshots page's compare view: the base and target ids, the three counts and the table of
// changed regular files.
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "core/Logger.h"
#include "service/TaskService.h"
#include "ui/CompareTableModel.h"
#include "ui/BrimlowDialog.h"
#include "ui/FormatSize.h"
#include "ui/SnapshotCompare.h"
#include "ui/SnapshotViewParts.h"
#include "ui/SnapshotsPage.h"

namespace brimlow {

namespace {

// In this view the colours mark the table's messages: kAddedColour for no differences,
// kRemovedColour for a failure, kSizeColour while the compare runs.
const QColor kAddedColour("#4ADE80");
const QColor kRemovedColour("#FF6B6B");
const QColor kSizeColour("#8B94A0");

}  // namespace

// Builds the header card, the file table and the back bar from top to bottom. The count labels and
// compareModel_ are kept in members for the later steps; the two id labels are not, and
// showCompareView finds them by object name, so a name changed here must change there too.
QWidget* SnapshotsPage::buildCompareView() {
  QWidget* view = nullptr;
  QVBoxLayout* root = addViewRoot(this, "compareSnapshotsView", &view);

  QWidget* header = nullptr;
  QBoxLayout* headerColumn = addDarkCard(view, Qt::Vertical, 24, 14, 24, 14, 10, &header);
  auto* ids = new QHBoxLayout();
  ids->setSpacing(16);
  ids->addLayout(captionedValue(header, "Base", "compareBaseId", 2), 1);
  ids->addLayout(captionedValue(header, "Target", "compareTargetId", 2), 1);
  headerColumn->addLayout(ids, 0);
  auto* badges = new QHBoxLayout();
  badges->setSpacing(8);
  badges->addStretch();
  // Each tuple carries the address of a member label pointer, so one loop both builds the badge
  // and fills the member.
  for (const auto& [caption, type, target] :
       {std::tuple{"+ Added", "added", &addedCountLabel_},
        std::tuple{"~ Modified", "modified", &modifiedCountLabel_},
        std::tuple{"- Removed", "removed", &removedCountLabel_}}) {
    auto* badge = new QWidget(header);
    badge->setObjectName("compareBadge");
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(4);
    auto* count = new QLabel("0", badge);
    count->setObjectName("compareBadgeNum");
    // The three number labels share one object name; this property is what tells them apart.
    count->setProperty("statType", type);
    auto* label = new QLabel(caption, badge);
    label->setObjectName("snapshotCardLabel");
    row->addWidget(count);
    row->addWidget(label);
    badges->addWidget(badge);
    *target = count;
  }
  badges->addStretch();
  headerColumn->addLayout(badges, 0);
  root->addWidget(header, 0);

  QWidget* files = nullptr;
  QBoxLayout* filesColumn = addDarkCard(view, Qt::Vertical, 0, 0, 0, 0, 0, &files);
  auto* titleRow = new QWidget(files);
  auto* titleLayout = new QHBoxLayout(titleRow);
  titleLayout->setContentsMargins(20, 12, 20, 12);
  auto* title = new QLabel("Changed Files", titleRow);
  title->setObjectName("snapshotCardTitle");
  titleLayout->addWidget(title);
  titleLayout->addStretch();
  filesColumn->addWidget(titleRow);
  auto* table = new QTableView(files);
  table->setObjectName("compareTable");
  compareModel_ = new CompareTableModel(table);
  table->setModel(compareModel_);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setAlternatingRowColors(true);
  table->setShowGrid(false);
  table->verticalHeader()->setVisible(false);
  // The path column takes whatever width the fixed columns leave, which together use 110 + 170 +
  // 140 + 140 = 560 pixels.
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  // The size column holds "old → new" for a modified file; it is wide enough for two sizes.
  const int widths[] = {110, 170, 140, 140};
  for (int column = 1; column < 5; ++column) {
    table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
    // The widths start at column 1, hence the shift: column 1 gets 110 and column 4 gets 140.
    table->horizontalHeader()->resizeSection(column, widths[column - 1]);
  }
  filesColumn->addWidget(table, 1);
  root->addWidget(files, 1);

  QHBoxLayout* barRow = nullptr;
  QPushButton* back = addBackBar(view, root, tr("Back"), "compareBackBtn", &barRow);
  connect(back, &QPushButton::clicked, this, &SnapshotsPage::showBrowseView);
  return view;
}

// Starts a compare and returns without waiting: takeCompareListings picks up the listings,
// showDiff starts the walk and takeFinishedDiff shows its result. Empty or equal ids are ignored
// without a message.
void SnapshotsPage::showCompareView(QString id1, QString id2) {
  if (id1.isEmpty() || id2.isEmpty() || id1 == id2) return;
  if (sourcePathForSnapshot(id1) != sourcePathForSnapshot(id2)) {
    BrimlowDialog::warning(this, tr("Compare"),
                           tr("Only snapshots from the same backup source can be compared."));
    return;
  }
  // The snapshot with the lower time becomes the base, whichever was passed first, so "added"
  // means present only in the later one. The ids are taken by value to allow the swap.
  if (timeForSnapshot(id1) > timeForSnapshot(id2)) std::swap(id1, id2);
  titleLabel_->setText("Compare Snapshots");
  subtitleLabel_->setText("Compare two snapshot versions and review file changes.");
  findChild<QLabel*>("compareBaseId")->setText(id1);
  findChild<QLabel*>("compareTargetId")->setText(id2);
  viewStack_->setCurrentIndex(2);
  // Must come before the lines below: it releases the previous ticket, resets comparePending_ and
  // clears the model, which would wipe the message showComparing sets.
  closeCompare();
  showComparing();
  comparePending_ = true;
  if (taskService_) compareTicket_ = taskService_->requestCompare(id1.toStdString(), id2.toStdString());
}

void SnapshotsPage::takeCompareListings() {
  const CompareListing base = taskService_->compareResultA();
  const CompareListing target = taskService_->compareResultB();
  // Both sides must carry the current ticket, so listings of an earlier request are ignored. While
  // either side is pending nothing changes and the method can be called again.
  if (base.ticket != compareTicket_ || target.ticket != compareTicket_ ||
      base.status == DataResultStatus::Pending || target.status == DataResultStatus::Pending)
    return;
  comparePending_ = false;
  // The page holds the listings from here on; the service keeps no share of them.
  taskService_->releaseCompare(compareTicket_);
  // A diff needs both listings; if one is missing, a Gone status on either side selects the
  // message about the snapshot.
  if (base.files && target.files)
    showDiff(base.files, target.files);
  else
    showCompareFailure(base.status == DataResultStatus::Gone ||
                       target.status == DataResultStatus::Gone);
}

void SnapshotsPage::showDiff(std::shared_ptr<const CompactFileList> base,
                             std::shared_ptr<const CompactFileList> target) {
  compareBase_ = std::move(base);
  compareTarget_ = std::move(target);
  showComparing();
  // The diff gets its own shares of the listings, while the members keep theirs until
  // closeCompare. An earlier diff still in diff_ is abandoned and joined by this assignment.
  diff_ = std::make_unique<BackgroundDiff>(compareBase_, compareTarget_);
}

// Does nothing without a running diff or before its result is ready, so it can be called
// repeatedly.
void SnapshotsPage::takeFinishedDiff() {
  if (!diff_) return;
  std::optional<SnapshotDiff> diff = diff_->take();
  if (!diff) return;
  // Joins the thread, which has already stored its result. The diff was moved out above and does
  // not depend on the handle.
  diff_.reset();
  showDiffResult(std::move(*diff));
}

// Drops everything a compare holds: the running walk, both listings, the service's ticket and the
// table's rows. Resetting diff_ waits for its thread to stop.
void SnapshotsPage::closeCompare() {
  diff_.reset();
  compareBase_.reset();
  compareTarget_.reset();
  if (taskService_ && compareTicket_ != 0) taskService_->releaseCompare(compareTicket_);
  comparePending_ = false;
  compareModel_->clear();
}

// Used twice per compare, when the listings are requested and again when the walk starts, so both
// waits look the same.
void SnapshotsPage::showComparing() {
  // Counts of 0 would read as a result; the dash is the page's "no value yet", as for the ids.
  for (QLabel* count : {addedCountLabel_, modifiedCountLabel_, removedCountLabel_})
    count->setText(QString(QChar(0x2014)));
  compareModel_->showMessage(tr("Comparing the two snapshots\u2026"), kSizeColour);
}

// Reads the counts before the diff is moved into the model at the end. An empty diff shows a
// message instead of rows.
void SnapshotsPage::showDiffResult(SnapshotDiff diff) {
  Logger::instance().log("Compare", LogInfo, "Diff: A=%zu files, B=%zu files", diff.baseFiles,
                         diff.targetFiles);
  addedCountLabel_->setText(QString::number(diff.added));
  modifiedCountLabel_->setText(QString::number(diff.modified));
  removedCountLabel_->setText(QString::number(diff.removed));
  if (diff.entries.empty()) {
    compareModel_->showMessage("No differences found.", kAddedColour);
    return;
  }
  compareModel_->showDiff(std::move(diff));
}

void SnapshotsPage::showCompareFailure(bool snapshotGone) {
  addedCountLabel_->setText("0");
  modifiedCountLabel_->setText("0");
  removedCountLabel_->setText("0");
  const QString message = snapshotGone
                              ? QString::fromUtf8(kSnapshotChangedOutside)
                              : QStringLiteral("The snapshots' files could not be listed.");
  compareModel_->showMessage(message, kRemovedColour);
}

}  // namespace brimlow
