#pragma once
// The fourth page of the window: the form in which the user edits the stored configuration
// (repository location, password, backup sources with one exclude preset each, schedule,
// retention preset, start at login) and the buttons that queue the maintenance jobs (create a
// repository, check, clean unused data, remove stale locks).
//
// The page edits a form only: nothing reaches the settings store before Save, which validates
// the form and hands one AppSettings to the task service. Messages for the status bar go out
// through statusMessage; failures and refusals are shown in the message dialog, since the
// status bar is rewritten by the next poll.
//
// The implementation is split in two: SettingsPage.cpp (the form, reloading, the password,
// Save) and SettingsPageSources.cpp (the sources table, the maintenance buttons, the poll).
//
// GUI thread only. The task service is not owned and may be null: then the page has no poll,
// loads and stores nothing and its job buttons do nothing. Widgets are owned through Qt's
// parent tree; the held password is wiped when the page is destroyed.

#include <QPersistentModelIndex>
#include <QString>
#include <QWidget>

#include "ui/SettingsPageState.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QTimer;

namespace brimlow {

class TaskService;

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(const SettingsPageState& state, TaskService* service, QWidget* parent = nullptr);
  ~SettingsPage() override;

  // Refills the form from the store (after the setup wizard has saved the first settings).
  void loadSettings();
  void setMaintenanceEnabled(bool on);
  // Opens the exclude-preset combo over the Exclude cell of `row`.
  void showExcludeEditor(int row);

  // One panel of the form: a styled box with its title, for the page's scroll area.
  static QWidget* makePanel(const QString& title, QWidget* parent);

 signals:
  void statusMessage(QString message);

 public slots:
  void onBrowseClicked();
  void onInitRepoClicked();
  void onChangePasswordClicked();
  void onSaveClicked();
  void onRunCheckClicked();
  void onCleanUnusedClicked();
  void onUnlockLocksClicked();
  void onPrunePresetChanged(int index);
  void onPollTick();
  void onSourcesContextMenu(QPoint pos);
  void onAddSource();
  void onEditSource();
  void onDeleteSource();
  // Applies the open exclude editor's choice when it covers `row`.
  void onSourceExcludeChanged(int row);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildForm(const SettingsPageState& state);
  QWidget* buildRepositoryPanel(const SettingsPageState& state, QWidget* parent);
  QWidget* buildSecurityPanel(const SettingsPageState& state, QWidget* parent);
  QWidget* buildSchedulePanel(const SettingsPageState& state, QWidget* parent);
  QWidget* buildSourcesPanel(const SettingsPageState& state, QWidget* parent);
  QWidget* buildMaintenancePanel(QWidget* parent);
  void setupSourcesTable();
  void holdPassword(const QString& password);
  void appendSourceRow(const QString& folder, const QString& preset);
  void closeExcludeEditor();
  void placeExcludeEditor();
  // After a job request: an accepted one disables the buttons and shows `busyText` on
  // `button`; a refused one is reported in a warning box.
  void startJob(bool accepted, QPushButton* button, const QString& title,
                const QString& acceptance, const QString& busyText, const QString& refusal);
  void reportFinishedInit();

  TaskService* service_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  QLineEdit* repoPathEdit_ = nullptr;
  QLineEdit* passwordEdit_ = nullptr;
  QPushButton* passwordButton_ = nullptr;
  QTableView* sourcesTable_ = nullptr;
  QStandardItemModel* sourcesModel_ = nullptr;
  QComboBox* frequencyCombo_ = nullptr;
  QComboBox* pruneCombo_ = nullptr;
  QLabel* pruneDescription_ = nullptr;
  QCheckBox* autoStartCheck_ = nullptr;
  QPushButton* initButton_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QPushButton* cleanButton_ = nullptr;
  QPushButton* unlockButton_ = nullptr;
  // The open exclude editor and the cell it edits. The persistent index follows the source
  // when rows above it are removed, so the choice never lands on another source.
  QComboBox* excludeEditor_ = nullptr;
  QPersistentModelIndex excludeEditorIndex_;
  QString heldPassword_;
  // The password the store holds, to tell whether Save stores a changed one.
  QString storedPassword_;
  // An Init job was queued and its ending has not been looked at yet; the newest activity row
  // at the time, so that the init's own row is told from older ones.
  bool initQueued_ = false;
  QString initBaseline_;
};

}  // namespace brimlow
