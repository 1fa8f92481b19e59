#pragma once
// The Snapshots page: a heading over a stack of three views. Browse (0) lists every snapshot
// grouped by day and source, lets the user pick one snapshot to mount or restore, or two to
// compare, and edit a snapshot's tags; restore (1) shows one snapshot's contents as a tree and
// queues a restore or a dry run; compare (2) lists the regular files added, modified and
// removed between two snapshots of one source.
//
// The page has no signals of its own to wait for: a 100-ms timer polls the task service, and a
// file list is taken only when it carries the ticket of the page's own latest request, so a
// slow listing of one snapshot is never shown as another's. A compare's diff runs on a pool
// thread (BackgroundDiff), polled by the same timer; the page keeps the two compact listings
// while the compare view is open and lets go of them, the diff and its rows when it closes.
// The rows are loaded again whenever the service's list was replaced; each time the page is
// shown it asks the service to look for changes another client made to the snapshot folder.
// Mounting and tag changes run synchronously on the GUI thread.
//
// GUI thread only. The service is not owned and may be null; the page is then inert.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/RepositoryTypes.h"
#include "ui/SnapshotRow.h"
#include "ui/SnapshotsPageState.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QStandardItemModel;
class QTableView;
class QTimer;
class QTreeView;

namespace brimlow {

class CompareTableModel;

class BackgroundDiff;
class CompactFileList;
class SnapshotTableModel;
class TaskService;
struct SnapshotDiff;

class SnapshotsPage : public QWidget {
  Q_OBJECT

 public:
  // Opens a folder with the desktop's file manager. Tests replace it.
  using FolderOpener = std::function<void(const QString& folder)>;
  // Asks the user for a folder: (parent, caption, start folder) -> the folder, empty when
  // cancelled. Tests replace it.
  using FolderPicker =
      std::function<QString(QWidget* parent, const QString& caption, const QString& start)>;

  SnapshotsPage(const SnapshotsPageState& state, TaskService* service, QWidget* parent = nullptr);
  ~SnapshotsPage() override;

  static void setFolderOpener(FolderOpener opener);
  static void setFolderPicker(FolderPicker picker);

  const QStringList& selectedSnapshotIds() const { return selectedSnapshotIds_; }
  const QList<SnapshotRow>& snapshotRows() const { return snapshotRows_; }
  // Whether the rows of the last load hold the snapshot `id`.
  bool isListed(const QString& id) const;
  QString sourcePathForSnapshot(const QString& id) const;
  QString timeForSnapshot(const QString& id) const;
  // The row click: a plain click picks only the row's snapshot; with Ctrl (or Shift) it adds
  // the row to the pick, keeping the two latest, or takes an already picked row away. The
  // highlighted rows are always the picked ones.
  void selectForCompare(const QModelIndex& index, Qt::KeyboardModifiers modifiers = {});
  // Opens the context menu for the row at `pos` (viewport coordinates).
  void onSnapshotContextMenu(const QPoint& pos);
  void startRestore();
  void pickRestoreTarget();
  // Starts the diff of two listings off the GUI thread; the view says it is comparing until the
  // result is shown. A later call (or a new compare) voids an earlier one's result.
  void showDiff(std::shared_ptr<const CompactFileList> base,
                std::shared_ptr<const CompactFileList> target);

 public slots:
  void onMountClicked();
  void onUnmountClicked();
  void onPollTick();
  void showBrowseView();
  void showRestoreView();
  void showCompareView(QString id1, QString id2);
  void loadRealSnapshots();

 protected:
  // A return to the page is a new visit: an open restore view starts again from its defaults,
  // so a dry run or a target chosen long ago is not taken over unnoticed.
  void showEvent(QShowEvent* event) override;

 private:
  void buildUi();
  QWidget* buildBrowseView();
  QWidget* buildRestoreView();
  QWidget* buildCompareView();
  void updateActionButtons();
  // The restore view's choices as each visit starts them: the snapshot's source folder as the
  // target, "Restore files" and "If newer".
  void resetRestoreChoices();
  void reselectRows();
  void editTags(const QString& snapshotId);
  void fillFileTree(const std::vector<SnapshotFileInfo>& files);
  void showContentsMessage(const QString& text);
  // `snapshotGone`: one of the two was changed outside the program (the list was reloaded).
  void showCompareFailure(bool snapshotGone);
  void showComparing();
  void takeCompareListings();
  void takeFinishedDiff();
  void showDiffResult(SnapshotDiff diff);
  // Ends the open compare: its listings, a diff still running and its rows are let go.
  void closeCompare();
  // Replaces `oldId` by `newId` wherever the page keeps a snapshot id.
  void followRetaggedSnapshot(const QString& oldId, const QString& newId);

  TaskService* taskService_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  int lastPolledState_ = 0;
  uint64_t loadedSnapshotsVersion_ = 0;  // the service's snapshotsVersion() at the last load
  QString pendingFileTreeId_;
  uint64_t fileTreeTicket_ = 0;
  bool comparePending_ = false;
  uint64_t compareTicket_ = 0;
  QLabel* titleLabel_ = nullptr;
  QLabel* subtitleLabel_ = nullptr;
  QStackedWidget* viewStack_ = nullptr;
  QTableView* snapshotTable_ = nullptr;
  SnapshotTableModel* tableModel_ = nullptr;
  QPushButton* restoreButton_ = nullptr;
  QPushButton* mountButton_ = nullptr;
  QPushButton* unmountButton_ = nullptr;
  QLabel* mountStatusLabel_ = nullptr;
  QStringList selectedSnapshotIds_;
  QList<SnapshotRow> snapshotRows_;
  QString restoreSnapshotId_;

  // Restore view.
  QTreeView* contentsTree_ = nullptr;
  QStandardItemModel* contentsModel_ = nullptr;
  QLineEdit* restoreTargetEdit_ = nullptr;
  QComboBox* restoreModeCombo_ = nullptr;
  QComboBox* overwriteModeCombo_ = nullptr;
  QPushButton* startRestoreButton_ = nullptr;

  // Compare view.
  QLabel* addedCountLabel_ = nullptr;
  QLabel* modifiedCountLabel_ = nullptr;
  QLabel* removedCountLabel_ = nullptr;
  CompareTableModel* compareModel_ = nullptr;
  std::shared_ptr<const CompactFileList> compareBase_;
  std::shared_ptr<const CompactFileList> compareTarget_;
  std::unique_ptr<BackgroundDiff> diff_;
};

}  // namespace brimlow
