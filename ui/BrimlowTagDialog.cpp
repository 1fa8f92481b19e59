/*
 * Edits a list of tags as one line of comma-separated text. The constructor joins the tags and
 * remembers that text; after the dialog has run, the caller reads isChanged() to learn whether the
 * line was touched and tags() for the parsed list. Neither looks at how the dialog was closed, so
 * the exec() result has to be checked as well.
 */
#include "ui/BrimlowTagDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimlow {

BrimlowTagDialog::BrimlowTagDialog(const QStringList& tags, QWidget* parent)
    : FramelessDialog(parent, 440, 200) {
  buildUi(tags);
}

void BrimlowTagDialog::buildUi(const QStringList& tags) {
  setObjectName("brimlowTagDialog");
  setStyleSheet(
      "QWidget#brimlowTagDialog{background:#F4F1ED;}" +
      frameStyle("bt", "#F08A24", 15, "Body", "OkBtn", "CancelBtn") +
      "QLabel#btLabel{color:#5F6874;font-size:12px;font-weight:500;background:transparent;}"
      "QLabel#btHint{color:#8B94A0;font-size:11px;background:transparent;}"
      "QLineEdit#btInput{border:1px solid #DDD3C8;border-radius:3px;padding:4px 10px;"
      "min-height:32px;background:#FFFDFC;color:#22272E;font-size:13px;}"
      "QLineEdit#btInput:hover{border-color:#D2B18E;}"
      "QLineEdit#btInput:focus{border-color:#F08A24;}");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(buildTitleBar("bt", "Manage Tags"), 0);

  auto* body = new QWidget(this);
  body->setObjectName("btBody");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 16, 24, 14);
  column->setSpacing(8);

  auto* label = new QLabel("Comma-separated tags:", body);
  label->setObjectName("btLabel");
  column->addWidget(label);

  // Kept as the exact text put into the field, because isChanged() compares against it.
  initialText_ = tags.join(", ");
  tagsEdit_ = new QLineEdit(initialText_, body);
  tagsEdit_->setObjectName("btInput");
  // With everything selected, typing replaces the old tags at once.
  tagsEdit_->selectAll();
  column->addWidget(tagsEdit_);

  auto* hint = new QLabel("Empty = remove all tags. \"protected\" tag prevents forget/prune.", body);
  hint->setObjectName("btHint");
  hint->setWordWrap(true);
  column->addWidget(hint);
  column->addStretch();

  connect(addCancelOkRow(column, "bt"), &QPushButton::clicked, this, &QDialog::accept);
  outer->addWidget(body, 1);
  fitHeightToContents();
}

// Parses the current text on each call. "a, ,b c," splits into "a", " " and "b c", and the blank
// part is dropped after trimming, leaving a and b c. Order and duplicates are kept.
QStringList BrimlowTagDialog::tags() const {
  QStringList result;
  const QString text = tagsEdit_->text().trimmed();
  if (text.isEmpty()) return result;
  for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
    const QString tag = part.trimmed();
    if (!tag.isEmpty()) result << tag;
  }
  return result;
}

// Compares text, not tags: "one,two" in place of "one, two" counts as a change although both parse
// alike.
bool BrimlowTagDialog::isChanged() const { return tagsEdit_->text() != initialText_; }

}  // namespace brimlow
