#pragma once
// What the Status page shows before its first poll, filled by the main window from the stored
// settings, and the page's rules that need no widgets. A plain value, copy freely.

#include <array>
#include <utility>

#include <QString>

namespace brimlow {

struct StatusPageState {
  QString repositoryText;
  QString statusText = QStringLiteral("Status: Idle");
  QString lastBackupText = QStringLiteral("Last backup: N/A");
  // (caption, value) of the five statistics, in the strip's order; the value is the first text
  // shown. The captions the page shows are its own.
  std::array<std::pair<QString, QString>, 5> metrics{{
      {QStringLiteral("Snapshots"), QString(QChar(0x2014))},
      {QStringLiteral("Files"), QString(QChar(0x2014))},
      {QStringLiteral("Original"), QString(QChar(0x2014))},
      {QStringLiteral("Stored"), QString(QChar(0x2014))},
      {QStringLiteral("Saved"), QString(QChar(0x2014))},
  }};
};

// The status value: the state's name, then "  -  " and the detail when there is one.
QString statusPageStatusLine(const QString& name, const QString& detail);

// Whether the activity table shows rows of this type: the user's jobs, not the index refresh
// that follows them.
bool isShownActivityType(const QString& type);

}  // namespace brimlow
