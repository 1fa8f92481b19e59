#pragma once
// The first page of the window: the repository overview (path, the service's state with the
// running job's line, the last backup), the five statistics, the recent activity, and the two
// quick actions "Backup Now" and "Quick Check". It has no signals: it polls the task service
// every 100 ms and reads only the copies the service hands out.
//
// GUI thread only. The service is not owned (the main window owns it) and may be null, in which
// case the page shows its initial texts and its buttons do nothing.

#include <array>
#include <vector>

#include <QString>
#include <QWidget>

#include "service/AuditEntry.h"
#include "service/TaskService.h"
#include "ui/StatusPageState.h"

class QLabel;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QTimer;

namespace brimlow {

class StatusPage : public QWidget {
  Q_OBJECT

 public:
  StatusPage(const StatusPageState& state, TaskService* service, QWidget* parent = nullptr);
  ~StatusPage() override;

  // Shows the repository path once the window knows it, and refreshes the statistics.
  void setRepoPath(const QString& path);

 public slots:
  void onBackupNow();
  void onQuickCheck();
  void onPollTick();

 private:
  void buildUi(const StatusPageState& state);
  // After a job request: an accepted one disables both buttons and names the started job on
  // its own; a refused one is reported in a warning.
  void startJob(bool accepted, QPushButton* started, const QString& startedText,
                QPushButton* other, const QString& title, const QString& refusal);
  void setStatus(const QString& name, const QString& detail);
  void refreshStatistics();
  void refreshActivity();
  void copyDetailAt(const QPoint& position);

  TaskService* service_ = nullptr;
  QTableView* activityTable_ = nullptr;
  QStandardItemModel* activityModel_ = nullptr;
  QPushButton* backupButton_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  QLabel* repositoryValue_ = nullptr;
  QLabel* statusValue_ = nullptr;
  QLabel* lastBackupValue_ = nullptr;
  std::array<QLabel*, 5> metricValues_{};
  // The rows the table shows, so an idle poll rebuilds it only when they changed (a rebuild
  // would also drop the user's selection ten times a second).
  std::vector<AuditEntry> shownEntries_;
  bool activityShown_ = false;
};

}  // namespace brimlow
