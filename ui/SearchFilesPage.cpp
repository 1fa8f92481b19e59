/*
 * Finds files by name or path in the service's index, lists the backed-up versions of the selected
 * one and opens a version on a double-click. Typing, Enter or the button leads to a search that
 * fills the left table; its current row fills the right one, and ids stored in the cells carry the
 * link from step to step. Searches and histories are read directly, while opening a version is
 * only requested and its outcome polled. A second timer watches the service's jobs to keep the
 * index status line current.
 */
#include "ui/SearchFilesPage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "service/TaskService.h"
#include "ui/ActivityKey.h"
#include "ui/ActionButton.h"
#include "ui/BrimlowDialog.h"
#include "ui/FormatSize.h"
#include "ui/PageHeading.h"
#include "ui/PlaceholderLineEdit.h"

namespace brimlow {

namespace {

// The first two share a number without clashing: the file id is set on cells of the results model,
// the snapshot id on cells of the versions model.
constexpr int kFileIdRole = Qt::UserRole;
constexpr int kSnapshotIdRole = Qt::UserRole;
constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kSizeRole = Qt::UserRole + 2;

// Items are editable by default, and a double-click would then start an editor in the cell; in the
// versions table it has to open the version.
QStandardItem* cell(const QString& text) {
  auto* item = new QStandardItem(text);
  item->setEditable(false);
  return item;
}

// Holds only the formatted text. Where the exact byte count is needed later, it is stored under
// kSizeRole on the row's first cell.
QStandardItem* sizeCell(int64_t size) {
  QStandardItem* item = cell(formatSize(size));
  item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return item;
}

// The search row's buttons are as tall as the search box.
QPushButton* searchButton(const QString& text, const char* name, const char* role, int width,
                          QWidget* parent) {
  QPushButton* button = makeActionButton(text, name, role, width, parent);
  button->setMinimumHeight(38);
  return button;
}

}  // namespace

// Without a service the page is built but inert: no poll timer exists, and the slots return early.
// buildUi() has to run first because updateIndexStatus() writes to the status label it creates.
SearchFilesPage::SearchFilesPage(TaskService* service, QWidget* parent)
    : QWidget(parent), taskService_(service) {
  buildUi();
  if (!taskService_) return;
  updateIndexStatus(taskService_->searchIndexStats());
  // The starting point for onPollTick(), taken before the timer starts, so activity from before
  // the page existed does not count as a job that has just ended.
  lastPolledState_ = taskService_->progress().state;
  lastActivityKey_ = newestActivityKey(taskService_->auditEntries());
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(100);
  connect(pollTimer_, &QTimer::timeout, this, &SearchFilesPage::onPollTick);
  pollTimer_->start();
}

SearchFilesPage::~SearchFilesPage() = default;

// Builds one half of the splitter: a header strip with title and count above a table. The label
// and the table go back through the last two parameters, which must not be null; the table has no
// model yet, buildUi() attaches it.
QWidget* SearchFilesPage::buildPane(const char* panel, const char* header, const char* title,
                                    const QString& titleText, const char* count,
                                    const QString& countText, const char* table,
                                    QLabel** countLabel, QTableView** tableView) {
  auto* pane = new QWidget(this);
  pane->setObjectName(panel);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* head = new QWidget(pane);
  head->setObjectName(header);
  auto* row = new QHBoxLayout(head);
  row->setContentsMargins(16, 10, 16, 10);
  auto* titleLabel = new QLabel(titleText, head);
  titleLabel->setObjectName(title);
  row->addWidget(titleLabel);
  // Pushes the count to the right edge of the header.
  row->addStretch();
  *countLabel = new QLabel(countText, head);
  (*countLabel)->setObjectName(count);
  row->addWidget(*countLabel);
  column->addWidget(head);
  *tableView = new QTableView(pane);
  (*tableView)->setObjectName(table);
  (*tableView)->setSelectionBehavior(QAbstractItemView::SelectRows);
  (*tableView)->setSelectionMode(QAbstractItemView::SingleSelection);
  (*tableView)->setAlternatingRowColors(true);
  (*tableView)->setShowGrid(false);
  (*tableView)->verticalHeader()->setVisible(false);
  column->addWidget(*tableView, 1);
  return pane;
}

// Lays out the page from top to bottom, then attaches the models, and makes the connections last,
// because the selection connection needs a table that already has its model.
void SearchFilesPage::buildUi() {
  setObjectName("searchFilesPage");
  setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 24, 28, 20);
  column->setSpacing(0);
  addPageHeading(this, column, "searchHeadingBar", "Search Files",
                 "Locate file first, then choose a snapshot version to open.");

  auto* panel = new QWidget(this);
  panel->setObjectName("searchPanel");
  auto* panelColumn = new QVBoxLayout(panel);
  panelColumn->setContentsMargins(20, 14, 20, 10);
  panelColumn->setSpacing(0);
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  searchInput_ = new PlaceholderLineEdit(QColor(0x8B, 0x94, 0xA0), panel);
  searchInput_->setObjectName("searchInput");
  searchInput_->setPlaceholderText("Search files, folders, extensions, or paths...");
  searchInput_->setFixedHeight(38);
  row->addWidget(searchInput_, 1);
  searchButton_ = searchButton("Search", "searchPrimaryBtn", "primary", 150, panel);
  row->addWidget(searchButton_);
  QPushButton* buildButton = searchButton("Build Index", "buildIndexBtn", "secondary", 170, panel);
  row->addWidget(buildButton);
  panelColumn->addLayout(row);
  panelColumn->addSpacing(6);
  // This text stays only on a page without a service; otherwise the constructor replaces it at
  // once.
  statusLabel_ =
      new QLabel("Search index: not built \u2014 click Build Index to enable search", panel);
  statusLabel_->setObjectName("searchStatusLabel");
  panelColumn->addWidget(statusLabel_);
  column->addWidget(panel);
  column->addSpacing(14);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setHandleWidth(1);
  splitter->addWidget(buildPane("fileResultsPanel", "fileResultsHeader", "fileResultsTitle",
                                "File Results", "fileResultsCount", "0 items", "fileResultsTable",
                                &resultsCount_, &resultsTable_));
  splitter->addWidget(buildPane("snapshotVersionsPanel", "snapshotVersionsHeader",
                                "snapshotVersionsTitle", "Snapshot Versions",
                                "snapshotVersionsCount", "0 versions", "snapshotVersionsTable",
                                &versionsCount_, &versionsTable_));
  // Equal factors keep the two panes growing at the same rate when the window is resized.
  splitter->setStretchFactor(0, 50);
  splitter->setStretchFactor(1, 50);
  column->addWidget(splitter, 1);
  column->addSpacing(10);

  resultsModel_ = new QStandardItemModel(0, 2, this);
  resultsModel_->setHorizontalHeaderLabels({"Path", "Size"});
  resultsTable_->setModel(resultsModel_);
  resultsTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  resultsTable_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  resultsTable_->horizontalHeader()->resizeSection(1, 100);
  versionsModel_ = new QStandardItemModel(0, 3, this);
  versionsModel_->setHorizontalHeaderLabels({"Snapshot Time", "Size", "Status"});
  versionsTable_->setModel(versionsModel_);
  versionsTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Fixed widths rather than sized to the contents: the style sheet's cell padding is not in the
  // items' size hints, so contents-sized columns cut "available" and the longer sizes.
  for (int section : {1, 2}) {
    versionsTable_->horizontalHeader()->setSectionResizeMode(section, QHeaderView::Fixed);
    versionsTable_->horizontalHeader()->resizeSection(section, 100);
  }

  // Each change of the text restarts the 250 ms, so a search runs only after a pause: letters
  // typed at 0, 100 and 200 ms lead to one search at about 450 ms.
  debounceTimer_ = new QTimer(this);
  debounceTimer_->setSingleShot(true);
  debounceTimer_->setInterval(250);
  // start() is overloaded; the empty qOverload picks the one without an argument, which uses the
  // interval set above.
  connect(searchInput_, &QLineEdit::textChanged, debounceTimer_, qOverload<>(&QTimer::start));
  connect(debounceTimer_, &QTimer::timeout, this, &SearchFilesPage::onDebouncedSearch);
  connect(searchButton_, &QPushButton::clicked, this, &SearchFilesPage::onSearch);
  connect(searchInput_, &QLineEdit::returnPressed, this, &SearchFilesPage::onSearch);
  // The selection model comes with setModel(), so this must follow it. Setting another model later
  // would bring a new selection model without this connection.
  connect(resultsTable_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) { onFileRowSelected(current); });
  connect(versionsTable_, &QTableView::doubleClicked, this, &SearchFilesPage::openVersion);
  // An open runs on the service's worker; its outcome is polled like every other result.
  openPoll_ = new QTimer(this);
  openPoll_->setInterval(100);
  connect(openPoll_, &QTimer::timeout, this, &SearchFilesPage::onOpenPollTick);
  connect(buildButton, &QPushButton::clicked, this, &SearchFilesPage::buildIndex);
}

// Shows a message and records through `indexState` whether it describes the index; onPollTick()
// replaces the text only when it does. Qt does not re-evaluate a style sheet rule when a property
// changes, so the label is unpolished and polished again to pick up the look for the new state.
void SearchFilesPage::setStatus(const char* state, const QString& text, bool indexState) {
  statusShowsIndexState_ = indexState;
  statusLabel_->setProperty("state", state);
  statusLabel_->style()->unpolish(statusLabel_);
  statusLabel_->style()->polish(statusLabel_);
  statusLabel_->setText(text);
  statusLabel_->update();
}

// Readiness is decided first. An index that is not ready but has counts is shown as being updated,
// so 0 files and 3 snapshots still reads "Updating index"; "not built" needs both counts at zero.
void SearchFilesPage::updateIndexStatus(const IndexStatus& status) {
  const QString files = QString::number(status.fileCount);
  const QString snapshots = QString::number(status.snapshotCount);
  if (status.ready)
    setStatus("ready",
              QStringLiteral("Index ready \u2014 %1 files across %2 snapshots")
                  .arg(files, snapshots),
              true);
  else if (status.fileCount > 0 || status.snapshotCount > 0)
    setStatus("busy",
              QStringLiteral("Updating index \u2014 %1 files across %2 snapshots")
                  .arg(files, snapshots),
              true);
  else
    setStatus("idle", "Index not built \u2014 click Build Index to enable search", true);
}

// Compares the service's state and newest activity with the previous tick. For the states Idle,
// Index, Index, Idle the counts are read on the last tick only: the state before it was not Idle,
// and one tick later both values are unchanged.
void SearchFilesPage::onPollTick() {
  const int state = taskService_->progress().state;
  const QString newest = newestActivityKey(taskService_->auditEntries());
  // A job has ended (a busy spell seen, or a new activity row from a job too short to be seen):
  // a backup, a forget or an Index job may have changed what the index holds. The counts are
  // read once per job, not on every tick.
  const bool jobEnded = lastPolledState_ != int(TaskState::Idle) || newest != lastActivityKey_;
  // The status line of a search is left alone; onDebouncedSearch() reads fresh counts itself on
  // its next run.
  if (state == int(TaskState::Idle) && jobEnded && statusShowsIndexState_)
    updateIndexStatus(taskService_->searchIndexStats());
  // Updated after the comparison above, which needs the previous tick's value.
  lastPolledState_ = state;
  // Kept back while a job runs, so a row that appears during a busy tick still counts as new on
  // the next idle one.
  if (state == int(TaskState::Idle)) lastActivityKey_ = newest;
}

// For Enter and the button. Stopping the timer keeps a change typed just before from running the
// same search a second time.
void SearchFilesPage::onSearch() {
  debounceTimer_->stop();
  onDebouncedSearch();
}

// Runs one search from the text box and rebuilds the results table. Empty text or an index that is
// not ready clears the results without querying.
void SearchFilesPage::onDebouncedSearch() {
  if (!taskService_) return;
  const QString text = searchInput_->text().trimmed();
  const IndexStatus status = taskService_->searchIndexStats();
  // With empty text this remains the final message; in the other cases a later setStatus()
  // replaces it.
  updateIndexStatus(status);
  if (text.isEmpty()) {
    resultsModel_->removeRows(0, resultsModel_->rowCount());
    resultsCount_->setText("0 items");
    return;
  }
  if (!status.ready) {
    resultsModel_->removeRows(0, resultsModel_->rowCount());
    resultsCount_->setText("0 items");
    setStatus("warning", "Index not ready \u2014 click Build Index first");
    return;
  }
  setStatus("idle", "Searching\u2026");
  const SearchResults results = taskService_->searchFiles(SearchQuery{text, 200, 0});
  // Emptied only after the query has returned. The versions go too, since they belong to a row of
  // the old results.
  resultsModel_->removeRows(0, resultsModel_->rowCount());
  versionsModel_->removeRows(0, versionsModel_->rowCount());
  versionsCount_->setText("0 versions");
  // The service's total, not the number of rows added below.
  resultsCount_->setText(QStringLiteral("%1 items").arg(results.total));
  for (const SearchResult& hit : results.hits) {
    QStandardItem* path = cell(QString::fromStdString(hit.fullPath.empty() ? hit.fileName
                                                                           : hit.fullPath));
    // onFileRowSelected() reads the id from this first cell, whichever column was clicked.
    path->setData(qint64(hit.fileId), kFileIdRole);
    resultsModel_->appendRow({path, sizeCell(hit.size)});
  }
  const QString quoted = '"' + text + '"';
  // The user's text is inserted last, or joined on without arg(), so a "%1" typed into the box is
  // shown as typed and not taken for a placeholder.
  setStatus("idle", results.total < 1 ? QStringLiteral("0 results for ") + quoted
                                      : QStringLiteral("%1 results for %2")
                                            .arg(results.total)
                                            .arg(quoted));
}

// Fills the versions table for the current result row and selects its first version. It runs on
// keyboard moves as well as clicks.
void SearchFilesPage::onFileRowSelected(QModelIndex index) {
  // There is no current row any more, for instance because a search has emptied the table.
  if (!index.isValid()) {
    versionsModel_->removeRows(0, versionsModel_->rowCount());
    versionsCount_->setText("0 versions");
    return;
  }
  QStandardItem* item = resultsModel_->item(index.row(), 0);
  if (!item) return;
  // A cell without an id yields 0, which the check below excludes from the lookup.
  const int64_t fileId = item->data(kFileIdRole).toLongLong();
  versionsModel_->removeRows(0, versionsModel_->rowCount());
  int listed = 0;
  if (taskService_ && fileId > 0) {
    for (const FileHistoryEntry& entry : taskService_->fileHistory(fileId)) {
      // The time cell carries what openVersion() needs: snapshot id, path and exact size.
      QStandardItem* time = cell(entry.snapshotTime);
      time->setData(entry.snapshotId, kSnapshotIdRole);
      time->setData(QByteArray::fromStdString(entry.fullPath), kPathRole);
      time->setData(qint64(entry.size), kSizeRole);
      versionsModel_->appendRow({time, sizeCell(entry.size), cell("available")});
      ++listed;
    }
  }
  // This row has no snapshot id, and that is how the code tells it from a real version: it is not
  // selected below, and openVersion() ignores it.
  if (listed == 0) versionsModel_->appendRow({cell("No versions"), cell({}), cell({})});
  // Counts versions, not rows, so it says 0 while the "No versions" row is showing.
  versionsCount_->setText(QStringLiteral("%1 versions").arg(listed));
  QStandardItem* first = versionsModel_->item(0, 0);
  if (first && !first->data(kSnapshotIdRole).toString().isEmpty()) versionsTable_->selectRow(0);
}

// Requests the version in the clicked row. The data sits in column 0, so a double-click on any
// column works.
void SearchFilesPage::openVersion(const QModelIndex& index) {
  if (!taskService_ || !index.isValid()) return;
  QStandardItem* item = versionsModel_->item(index.row(), 0);
  if (!item) return;
  const QString id = item->data(kSnapshotIdRole).toString();
  // The path keeps the index's bytes: a name that is not valid UTF-8 must reach the restore
  // unchanged, so it travels as the bytes the index stored.
  const QByteArray path = item->data(kPathRole).toByteArray();
  if (id.isEmpty() || path.isEmpty()) return;
  // A second double-click replaces the ticket, so only the outcome of the newest request is
  // reported.
  openTicket_ = taskService_->requestOpenFileVersion(id.toStdString(), path.toStdString(),
                                                     uint64_t(item->data(kSizeRole).toLongLong()));
  openPoll_->start();
}

// Waits for the outcome of the request with openTicket_. When waiting for ticket 7, a result for 6
// is an older one and polling goes on, one for 8 ends the polling, and one for 7 is examined.
void SearchFilesPage::onOpenPollTick() {
  const OpenVersionResult result = taskService_->openVersionResult();
  if (result.ticket != openTicket_) {
    if (result.ticket > openTicket_) openPoll_->stop();  // a newer open took over
    return;
  }
  if (result.status == DataResultStatus::Pending) return;
  // Stopped before a warning appears, because the timer could fire again if the dialog runs an
  // event loop, and show the same failure twice.
  openPoll_->stop();
  // Only a failure is reported; any other finished result ends the polling silently.
  if (result.status != DataResultStatus::Failed) return;
  // A failure with a path means the file was extracted but not opened, so the user is told where
  // it is.
  if (!result.extractedPath.empty()) {
    BrimlowDialog::warning(this, "Open Version",
                           "No application on this system could open the file. It was "
                           "extracted to:\n\n" +
                               QString::fromStdString(result.extractedPath) +
                               "\n\nOpen it from there; it is kept until Brimlow exits.");
    return;
  }
  BrimlowDialog::warning(this, "Open Version",
                         "The version could not be opened.\n\n" +
                             QString::fromStdString(result.error));
}

// Requests an index job, and ignores the click while one is already running.
void SearchFilesPage::buildIndex() {
  if (!taskService_) return;
  if (taskService_->progress().state == int(TaskState::Index)) return;
  // Keeps the current state and so the label's look, changing only the text. The byte array is a
  // temporary that lives until the call returns, which keeps the pointer valid for setStatus().
  // Marking the text as index state lets onPollTick() replace it with the new counts when the job
  // ends.
  setStatus(statusLabel_->property("state").toByteArray().constData(),
            "Building search index...", true);
  // If another job is in the way, the end of that job also brings the counts back, because the
  // status line is already marked as index state.
  if (!taskService_->requestIndexRefresh())
    BrimlowDialog::warning(this, "Build Index",
                           "A job is running. Build the index when it has finished.");
}

}  // namespace brimlow
