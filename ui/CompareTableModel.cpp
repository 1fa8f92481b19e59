/*
 * Holds either a diff or one line of message and turns it into cells on demand. The three public
 * setters all go through reset, which replaces the diff, the text and its colour together, so
 * nothing of the earlier content stays behind. rowCount and data test the message first: a text
 * that is not empty hides the entries. The helpers before the class turn an entry's kind character
 * into words, a colour and a size text.
 */
#include "ui/CompareTableModel.h"

#include <QBrush>

#include "ui/FormatSize.h"

namespace brimlow {

namespace {

const QColor kPathColour("#22272E");
const QColor kAddedColour("#4ADE80");
const QColor kRemovedColour("#FF6B6B");
const QColor kModifiedColour("#F3B35B");
const QColor kSizeColour("#8B94A0");

// A new column goes before kColumns, whose value, now 5, is both the column count and the size of
// the heading array.
enum Column { kPath, kChange, kSize, kSnapshotA, kSnapshotB, kColumns };

// Every kind but '+' and '-' counts as a modification; changeColour and sizeText fall back the
// same way, so the three must change together.
QString changeText(char kind) {
  switch (kind) {
    case '+':
      return QStringLiteral("Added");
    case '-':
      return QStringLiteral("Removed");
    default:
      return QStringLiteral("Modified");
  }
}

QColor changeColour(char kind) {
  switch (kind) {
    case '+':
      return kAddedColour;
    case '-':
      return kRemovedColour;
    default:
      return kModifiedColour;
  }
}

// An added file has only its new size to show and a removed one only its old size. A change from
// 512 to 2048 bytes reads "512 B → 2.0 KB".
QString sizeText(const DiffEntry& entry) {
  switch (entry.kind) {
    case '+':
      return formatSize(entry.newSize);
    case '-':
      return formatSize(entry.oldSize);
    default:
      return QStringLiteral("%1 \u2192 %2").arg(formatSize(entry.oldSize), formatSize(entry.newSize));
  }
}

}  // namespace

CompareTableModel::CompareTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// An empty text leaves no rows, just as clear() does, because rowCount tests the text and not
// which method was called.
void CompareTableModel::showMessage(const QString& text, const QColor& colour) {
  reset({}, text, colour);
}

// A diff without entries gives an empty table, not a message; the caller has to ask for that with
// showMessage.
void CompareTableModel::showDiff(SnapshotDiff diff) { reset(std::move(diff), {}, {}); }

void CompareTableModel::clear() { reset({}, {}, {}); }

void CompareTableModel::reset(SnapshotDiff diff, QString message, QColor colour) {
  // Views drop their indexes and selection on a reset, so all three members must change between
  // the begin and end calls.
  beginResetModel();
  diff_ = std::move(diff);
  message_ = std::move(message);
  messageColour_ = colour;
  endResetModel();
}

int CompareTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  if (!message_.isEmpty()) return 1;
  return static_cast<int>(diff_.entries.size());
}

int CompareTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant CompareTableModel::data(const QModelIndex& index, int role) const {
  // rowCount() covers both modes, so past this line a row is in range for the entries whenever no
  // message is set.
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= kColumns) return {};
  if (role != Qt::DisplayRole && role != Qt::ForegroundRole) return {};
  if (!message_.isEmpty()) {
    if (role == Qt::ForegroundRole) return QBrush(messageColour_);
    // The text stands in the first column only; the other cells of its row are blank.
    return index.column() == kPath ? QVariant(message_) : QVariant(QString());
  }
  const DiffEntry& entry = diff_.entries[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case kPath:
      if (role == Qt::ForegroundRole) return QBrush(kPathColour);
      return QString::fromStdString(entry.path);
    case kChange:
      if (role == Qt::ForegroundRole) return QBrush(changeColour(entry.kind));
      return changeText(entry.kind);
    case kSize:
      if (role == Qt::ForegroundRole) return QBrush(kSizeColour);
      return sizeText(entry);
    default:
      if (role == Qt::ForegroundRole) return QBrush(kSizeColour);
      return QString();
  }
}

QVariant CompareTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  static const char* const kHeaders[kColumns] = {"Path", "Change Type", "Size", "Snapshot A",
                                                 "Snapshot B"};
  if (section < 0 || section >= kColumns) return {};
  return QString::fromLatin1(kHeaders[section]);
}

}  // namespace brimlow
