#pragma once
// The small modal editor of one snapshot's tags: a line edit holding the tags joined by ", ".
// It knows nothing of snapshots: the caller passes the tags to show (without "protected", which
// the caller keeps itself) and, after an accepted exec(), reads tags(). A field the user emptied
// asks for no tags at all, "protected" included, as the hint under the field says; an OK on the
// text as it was shown (isChanged() false) asks for nothing, also when that text was empty.
//
// GUI thread only.

#include <QStringList>

#include "ui/FramelessDialog.h"

class QLineEdit;

namespace brimlow {

class BrimlowTagDialog : public FramelessDialog {
  Q_OBJECT

 public:
  explicit BrimlowTagDialog(const QStringList& tags, QWidget* parent = nullptr);

  // The edited tags: the text split on ",", each part trimmed, empty parts dropped, in order
  // (duplicates kept). Only blanks and commas give an empty list.
  QStringList tags() const;
  // Whether the text differs from the one the dialog opened with.
  bool isChanged() const;

 private:
  void buildUi(const QStringList& tags);

  QLineEdit* tagsEdit_ = nullptr;
  QString initialText_;
};

}  // namespace brimlow
