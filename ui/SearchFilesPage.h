#pragma once
// The Search Files page: finds a file name across every snapshot through the search index,
// lists the snapshots that hold the selected name, and opens one of its old versions (the task
// service restores that one file into a private temporary folder and hands it to the desktop's
// default application). Typing searches 250 ms after the last keystroke; Enter and "Search" at
// once. Searches, counts and histories are synchronous reads of the index on the GUI thread.
// While the status line tells the index's state, it follows it: a 100-ms poll re-reads the
// counts whenever a job has ended, since every job may have changed what the index holds.
//
// GUI thread only. The service is not owned and may be null; the page is then inert.

#include <cstdint>

#include <QModelIndex>
#include <QWidget>

#include "service/SearchIndex.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QTimer;

namespace brimlow {

class TaskService;

class SearchFilesPage : public QWidget {
  Q_OBJECT

 public:
  explicit SearchFilesPage(TaskService* service, QWidget* parent = nullptr);
  ~SearchFilesPage() override;

  void updateIndexStatus(const IndexStatus& status);

 public slots:
  void onSearch();
  void onFileRowSelected(QModelIndex index);
  void onDebouncedSearch();

 private:
  void buildUi();
  QWidget* buildPane(const char* panel, const char* header, const char* title,
                     const QString& titleText, const char* count, const QString& countText,
                     const char* table, QLabel** countLabel, QTableView** tableView);
  // `indexState`: whether the text tells the index's state (and so follows it), rather than a
  // search's outcome, which stays until the next search.
  void setStatus(const char* state, const QString& text, bool indexState = false);
  void onPollTick();
  void openVersion(const QModelIndex& index);
  // Shows a failed open's reason in the message dialog, or where the file lies when no
  // application could open it.
  void onOpenPollTick();
  void buildIndex();

  TaskService* taskService_ = nullptr;
  QLineEdit* searchInput_ = nullptr;
  QPushButton* searchButton_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QTableView* resultsTable_ = nullptr;
  QTableView* versionsTable_ = nullptr;
  QLabel* resultsCount_ = nullptr;
  QLabel* versionsCount_ = nullptr;
  QStandardItemModel* resultsModel_ = nullptr;
  QStandardItemModel* versionsModel_ = nullptr;
  QTimer* debounceTimer_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  int lastPolledState_ = 0;
  QString lastActivityKey_;
  bool statusShowsIndexState_ = true;
  QTimer* openPoll_ = nullptr;
  uint64_t openTicket_ = 0;
};

}  // namespace brimlow
