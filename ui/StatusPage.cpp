/*
 * Draws the repository's state and recent jobs, and starts a backup or a check from two buttons.
 * The constructor builds the widgets with the texts of the state it is given; with a service it
 * then polls every 100 ms, and each tick rewrites the status line and decides whether the buttons
 * can be used. Statistics and the activity table are refreshed on idle ticks, so during a job they
 * keep what the last refresh showed. A click sends its request to the service and changes the
 * buttons at once, and later ticks carry that state on until the service is idle again. Without a
 * service the first texts stay and the buttons do nothing.
 */
#include "ui/StatusPage.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/ActionButton.h"
#include "ui/BrimlowDialog.h"
#include "ui/PageHeading.h"

namespace brimlow {

namespace {

// A row or block of the page: its icon and its caption.
struct IconCaption {
  const char* icon;
  const char* caption;
};

// buildUi pairs these rows by index with its firstValues array, and the value labels are then
// stored by the same index: 0 repository, 1 status, 2 last backup. A new order here needs the same
// order there.
constexpr IconCaption kOverviewRows[3] = {
    {":/icons/folder.svg", "Repository:"},
    {":/icons/activity.svg", "Status:"},
    {":/icons/calendar.svg", "Last backup:"},
};

// The order is shared with state.metrics in buildUi and with the values array in
// refreshStatistics, both read by index. Index 3, for instance, is the "Stored" caption and takes
// summary.storedSize; moving one entry alone would put figures under the wrong caption.
constexpr IconCaption kMetrics[5] = {
    {":/icons/stats_snapshots.svg", "Snapshots"}, {":/icons/stats_files.svg", "Files"},
    {":/icons/stats_original.svg", "Original"},   {":/icons/stats_stored.svg", "Stored"},
    {":/icons/stats_saved.svg", "Saved"},
};

const QColor kMutedText(139, 148, 160);
const QColor kMainText(34, 39, 46);

// The activity rows carry the worker's outcomes; each gets the colours of its meaning.
struct StatusColours {
  // Compared with the entry's status as an exact, case-sensitive match. A status that is not in
  // the table is still listed, in the view's default colours.
  const char* status;
  QColor foreground;
  QColor background;
};

const StatusColours kStatusColours[] = {
    {"done", QColor(45, 179, 107), QColor(234, 247, 239)},
    {"failed", QColor(217, 92, 92), QColor(253, 237, 237)},
    {"cancelled", QColor(217, 152, 30), QColor(255, 245, 232)},
    // A snapshot written without some entries: the warning colour, never the green of "done".
    {"incomplete", QColor(217, 152, 30), QColor(255, 245, 232)},
};

QLabel* iconLabel(const char* resource, int size, const char* objectName, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  // QIcon may hand back a smaller pixmap than the one asked for, so the result is scaled to make
  // the icon fill the label's fixed square.
  label->setPixmap(QIcon(resource).pixmap(size, size).scaled(size, size, Qt::KeepAspectRatio,
                                                             Qt::SmoothTransformation));
  label->setFixedSize(size, size);
  return label;
}

QFrame* verticalSeparator(const char* objectName, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(objectName);
  line->setFrameShape(QFrame::VLine);
  line->setFixedWidth(1);
  return line;
}

// Compares the five fields that the table shows, position by position, so the same entries in
// another order count as a change. refreshActivity uses it to leave the table alone when a poll
// brings nothing new.
bool sameEntries(const std::vector<AuditEntry>& a, const std::vector<AuditEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].time != b[i].time || a[i].type != b[i].type || a[i].status != b[i].status ||
        a[i].detail != b[i].detail || a[i].duration != b[i].duration)
      return false;
  }
  return true;
}

}  // namespace

// The first tick is run by hand after the timer starts, so live values replace those of the state
// without a wait of 100 ms. It has to come after buildUi, because a tick writes to the labels,
// buttons and model created there.
StatusPage::StatusPage(const StatusPageState& state, TaskService* service, QWidget* parent)
    : QWidget(parent), service_(service) {
  buildUi(state);
  if (service_ != nullptr) {
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(100);
    connect(pollTimer_, &QTimer::timeout, this, &StatusPage::onPollTick);
    pollTimer_->start();
    onPollTick();
  }
}

StatusPage::~StatusPage() = default;

void StatusPage::buildUi(const StatusPageState& state) {
  setObjectName("statusPage");
  setAttribute(Qt::WA_StyledBackground);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(28, 24, 28, 24);
  page->setSpacing(0);
  addPageHeading(this, page, "headingBar", "Status", "Repository overview and recent activity");

  // Overview: three rows of icon, caption and value, then the two quick actions.
  auto* overview = new QWidget(this);
  overview->setObjectName("overviewPanel");
  overview->setAttribute(Qt::WA_StyledBackground);
  auto* overviewRow = new QHBoxLayout(overview);
  overviewRow->setContentsMargins(24, 14, 24, 14);
  overviewRow->setSpacing(0);
  auto* rows = new QVBoxLayout();
  rows->setSpacing(12);
  // Shown until the first poll or a call of setRepoPath replaces them; without a service the
  // status and last backup texts stay for good.
  const QString firstValues[3] = {state.repositoryText, state.statusText, state.lastBackupText};
  QLabel* values[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    row->addWidget(iconLabel(kOverviewRows[i].icon, 20, "overviewIcon", overview));
    auto* caption = new QLabel(kOverviewRows[i].caption, overview);
    caption->setObjectName("overviewLabel");
    caption->setFixedWidth(100);
    row->addWidget(caption);
    values[i] = new QLabel(firstValues[i], overview);
    values[i]->setObjectName("overviewValue");
    values[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(values[i], 1);
    rows->addLayout(row);
  }
  repositoryValue_ = values[0];
  statusValue_ = values[1];
  lastBackupValue_ = values[2];
  overviewRow->addLayout(rows, 1);
  overviewRow->addWidget(verticalSeparator("overviewSeparator", overview));

  auto* actions = new QVBoxLayout();
  actions->setContentsMargins(24, 0, 0, 0);
  actions->setSpacing(10);
  actions->setAlignment(Qt::AlignVCenter);
  ActionButton* backup =
      makeActionButton("Backup Now", "backupNowButton", "primary", 150, overview);
  ActionButton* check =
      makeActionButton("Quick Check", "quickCheckButton", "secondary", 150, overview);
  // These are the texts that onBackupNow and onQuickCheck hand to startJob; a change of wording
  // there belongs here too.
  backup->reserveTexts({"Backup Started"});
  check->reserveTexts({"Check Started"});
  for (ActionButton* button : {backup, check}) {
    button->setMinimumHeight(38);
    // Free to grow sideways: both take the column's width, which is the widest label's, so
    // they stay one width while a job runs.
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    actions->addWidget(button);
  }
  backupButton_ = backup;
  checkButton_ = check;
  connect(backupButton_, &QPushButton::clicked, this, &StatusPage::onBackupNow);
  connect(checkButton_, &QPushButton::clicked, this, &StatusPage::onQuickCheck);
  overviewRow->addLayout(actions);
  page->addWidget(overview);
  page->addSpacing(16);

  // Statistics strip.
  auto* strip = new QWidget(this);
  strip->setObjectName("statisticsStrip");
  strip->setAttribute(Qt::WA_StyledBackground);
  auto* stripRow = new QHBoxLayout(strip);
  stripRow->setContentsMargins(8, 14, 8, 14);
  stripRow->setSpacing(0);
  for (int i = 0; i < 5; ++i) {
    if (i > 0) stripRow->addWidget(verticalSeparator("statsSeparator", strip));
    auto* block = new QWidget(strip);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->setAlignment(Qt::AlignCenter);
    column->addWidget(iconLabel(kMetrics[i].icon, 22, "metricIcon", block), 0, Qt::AlignCenter);
    // Just the second member of the pair is used, as the caption comes from kMetrics. The label is
    // kept in metricValues_ at the same index for refreshStatistics to overwrite.
    auto* value = new QLabel(state.metrics[i].second, block);
    value->setObjectName("metricValue");
    value->setAlignment(Qt::AlignCenter);
    QFont valueFont = value->font();
    valueFont.setPointSize(22);
    valueFont.setWeight(QFont::Bold);
    value->setFont(valueFont);
    auto* caption = new QLabel(kMetrics[i].caption, block);
    caption->setObjectName("metricLabel");
    caption->setAlignment(Qt::AlignCenter);
    QFont captionFont = caption->font();
    captionFont.setPointSize(12);
    caption->setFont(captionFont);
    column->addWidget(value);
    column->addWidget(caption);
    metricValues_[i] = value;
    stripRow->addWidget(block, 1);
  }
  page->addWidget(strip);
  page->addSpacing(16);

  // Activity.
  auto* activity = new QWidget(this);
  activity->setObjectName("activityPanel");
  activity->setAttribute(Qt::WA_StyledBackground);
  activity->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* activityColumn = new QVBoxLayout(activity);
  activityColumn->setContentsMargins(0, 0, 0, 0);
  activityColumn->setSpacing(0);
  auto* header = new QWidget(activity);
  header->setObjectName("activityPanelHeader");
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(20, 14, 20, 14);
  auto* title = new QLabel("Activity", header);
  title->setObjectName("activityPanelTitle");
  headerRow->addWidget(title);
  headerRow->addStretch();
  activityColumn->addWidget(header);

  // The five columns must exist before the header is set up below, since a resize mode can be
  // given only to a section that exists. Their order is relied on elsewhere: copyDetailAt reads
  // column 4, and refreshActivity widens columns 0 and 2.
  activityModel_ = new QStandardItemModel(0, 5, this);
  activityModel_->setHorizontalHeaderLabels({"Time", "Type", "Status", "Duration", "Detail"});
  activityTable_ = new QTableView(activity);
  activityTable_->setObjectName("activityTable");
  activityTable_->setModel(activityModel_);
  activityTable_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  activityTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  activityTable_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Items of a QStandardItemModel are editable by default, so without this a double click would
  // let the user type over the log.
  activityTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  activityTable_->setAlternatingRowColors(true);
  activityTable_->setShowGrid(false);
  activityTable_->verticalHeader()->setVisible(false);
  activityTable_->setMouseTracking(true);
  activityTable_->setContextMenuPolicy(Qt::CustomContextMenu);
  QHeaderView* columns = activityTable_->horizontalHeader();
  // Fixed keeps the user from dragging these columns but still lets the code resize them, which
  // refreshActivity does. Together they take 450 pixels, and the stretched Detail column gets the
  // rest.
  const int widths[4] = {150, 100, 100, 100};
  for (int i = 0; i < 4; ++i) {
    columns->setSectionResizeMode(i, QHeaderView::Fixed);
    columns->resizeSection(i, widths[i]);
  }
  columns->setSectionResizeMode(4, QHeaderView::Stretch);
  connect(activityTable_, &QTableView::customContextMenuRequested, this,
          &StatusPage::copyDetailAt);
  activityColumn->addWidget(activityTable_, 1);
  page->addWidget(activity, 1);
}

// Reached by a right-click, which copies at once instead of opening a menu. Whichever cell of the
// row is hit, the text comes from column 4. A click below the last row, or on a row with an empty
// detail, leaves the clipboard as it was.
void StatusPage::copyDetailAt(const QPoint& position) {
  const QModelIndex index = activityTable_->indexAt(position);
  if (!index.isValid()) return;
  const QString detail = activityModel_->index(index.row(), 4).data().toString();
  if (!detail.isEmpty()) QApplication::clipboard()->setText(detail);
}

void StatusPage::onBackupNow() {
  if (service_ == nullptr) return;
  // The request is made while the arguments are evaluated, so startJob receives the service's
  // answer and changes the buttons to match it.
  startJob(service_->requestBackup(), backupButton_, "Backup Started", checkButton_, "Backup",
           "Cannot start backup - service is busy");
}

void StatusPage::onQuickCheck() {
  if (service_ == nullptr) return;
  startJob(service_->requestCheck(), checkButton_, "Check Started", backupButton_, "Quick Check",
           "Cannot start check - service is busy");
}

// Shared by both buttons. On acceptance it disables the two of them straight away, so a second
// click cannot get in before the next tick. It never restores them: onPollTick does that once the
// service is idle. A refusal leaves texts and buttons untouched.
void StatusPage::startJob(bool accepted, QPushButton* started, const QString& startedText,
                          QPushButton* other, const QString& title, const QString& refusal) {
  if (accepted) {
    other->setEnabled(false);
    started->setText(startedText);
    started->setEnabled(false);
    return;
  }
  // The status line is rewritten by the next poll; the refusal must stay readable.
  BrimlowDialog::warning(this, title, refusal);
}

// Traced for a backup: after the click the state is 0 with jobPending set, so idle is false and
// "Backup Started" stays; while the job runs the state is not 0 and the result is the same; when
// both are clear again, the captions return, the buttons are enabled and the figures and activity
// are read anew.
void StatusPage::onPollTick() {
  if (service_ == nullptr) return;
  const TaskProgress progress = service_->progress();
  // A backup just accepted still reads idle until the worker takes it; its button keeps
  // saying so.
  const bool idle = progress.state == 0 && !progress.jobPending;
  backupButton_->setEnabled(idle);
  checkButton_->setEnabled(idle);
  setStatus(QString::fromLatin1(taskStateName(progress.state)), progress.messageText());
  if (idle) {
    backupButton_->setText("Backup Now");
    checkButton_->setText("Quick Check");
    refreshStatistics();
    refreshActivity();
  }
}

void StatusPage::setStatus(const QString& name, const QString& detail) {
  if (statusValue_ != nullptr) statusValue_->setText(statusPageStatusLine(name, detail));
}

void StatusPage::refreshStatistics() {
  if (service_ == nullptr) return;
  const StatusSummary summary = service_->statusSummary();
  // Must follow the order of kMetrics, as the labels are filled by index.
  const QString values[5] = {summary.snapshotCount, summary.fileCount, summary.originalSize,
                             summary.storedSize, summary.savedSize};
  for (int i = 0; i < 5; ++i) metricValues_[i]->setText(values[i]);
  lastBackupValue_->setText(summary.lastBackup);
}

void StatusPage::refreshActivity() {
  if (service_ == nullptr) {
    activityModel_->removeRows(0, activityModel_->rowCount());
    return;
  }
  std::vector<AuditEntry> entries;
  for (const AuditEntry& entry : service_->auditEntries()) {
    // Filtered before the comparison, so a new entry of a type that is not shown does not cause a
    // rebuild.
    if (isShownActivityType(entry.type)) entries.push_back(entry);
  }
  // Idle ticks come ten times a second, and a rebuild removes the rows and with them the user's
  // selection. activityShown_ is false until the first fill, which makes that one run whatever the
  // list holds.
  if (activityShown_ && sameEntries(entries, shownEntries_)) return;

  activityModel_->removeRows(0, activityModel_->rowCount());
  for (const AuditEntry& entry : entries) {
    QList<QStandardItem*> row;
    auto* time = new QStandardItem(entry.time);
    time->setForeground(kMutedText);
    auto* type = new QStandardItem(entry.type);
    type->setForeground(kMainText);
    auto* status = new QStandardItem(entry.status);
    status->setTextAlignment(Qt::AlignCenter);
    QFont bold = status->font();
    bold.setWeight(QFont::Bold);
    bold.setPointSize(10);
    status->setFont(bold);
    for (const StatusColours& colours : kStatusColours) {
      if (entry.status != QLatin1String(colours.status)) continue;
      status->setForeground(colours.foreground);
      status->setBackground(colours.background);
    }
    auto* duration = new QStandardItem(entry.duration.isEmpty() ? "-" : entry.duration);
    duration->setTextAlignment(Qt::AlignCenter);
    duration->setForeground(kMutedText);
    auto* detail = new QStandardItem(entry.detail);
    detail->setForeground(kMutedText);
    // The column gets only the width left over, so a long detail may be cut off in the cell; the
    // tooltip holds it in full.
    detail->setToolTip(entry.detail);
    row << time << type << status << duration << detail;
    // The model takes ownership of the items, and removeRows deletes them at the next rebuild.
    activityModel_->appendRow(row);
  }
  // The time and status columns grow when the desktop's font needs more than the design's 150
  // and 100 pixels for a whole time stamp or status ("incomplete" in bold), so neither is
  // ever elided.
  if (!entries.empty()) {
    QHeaderView* columns = activityTable_->horizontalHeader();
    for (const auto& [column, width] : {std::pair{0, 150}, std::pair{2, 100}}) {
      activityTable_->resizeColumnToContents(column);
      // Fitting to the contents can also shrink a column, so the design width serves as the lower
      // limit: contents that need 130 pixels leave the time column at 150, while contents that
      // need 170 widen it to 170.
      columns->resizeSection(column, std::max(width, columns->sectionSize(column)));
    }
  }
  // Moving empties the local list, so this has to stay after the last use of entries above.
  shownEntries_ = std::move(entries);
  activityShown_ = true;
}

// Figures are read at once, even during a job, rather than at the next idle tick. An empty path
// just clears the label and leaves the figures as they are.
void StatusPage::setRepoPath(const QString& path) {
  repositoryValue_->setText(path);
  if (service_ != nullptr && !path.isEmpty()) refreshStatistics();
}

}  // namespace brimlow
