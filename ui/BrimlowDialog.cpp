/*
 * Builds one modal box whose accent, glyph and buttons depend on the kind, and reports the choice
 * through QDialog's accept and reject. The constructor lays out everything at once, and the static
 * functions run the finished dialog on the stack, so they block their caller until it is closed.
 * The colours come from a sheet set on the dialog, matched to its parts by object name.
 */
#include "ui/BrimlowDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimlow {

BrimlowDialog::BrimlowDialog(int kind, const QString& title, const QString& message,
                             QWidget* parent)
    : FramelessDialog(parent, 420, 190) {
  buildUi(kind, title, message);
}

BrimlowDialog::~BrimlowDialog() = default;

void BrimlowDialog::buildUi(int kind, const QString& title, const QString& message) {
  QString accent;
  QString glyph;
  switch (kind) {
    case Information:
      accent = "#4A84D8";
      glyph = QString(QChar(0x2139));
      break;
    case Warning:
      accent = "#D97514";
      glyph = QString(QChar(0x26A0));
      break;
    case Question:
      accent = "#F08A24";
      glyph = "?";
      break;
    // Accent and glyph stay empty here, and since only Question is tested for below, such a box
    // gets the single OK button.
    default:
      break;
  }

  // The sheet selects the dialog by this name. The names given to the parts below, such as bdBody
  // and bdOkBtn, are the prefix "bd" plus a suffix passed to frameStyle, so a rename has to be
  // made in both places.
  setObjectName("brimlowDialog");
  // An unknown kind has no accent; its title must still be readable on the dark bar.
  setStyleSheet("QWidget#brimlowDialog{background:#F4F1ED;}" +
                frameStyle("bd", accent.isEmpty() ? "#D6DBE0" : accent, 15, "Body",
                           "OkBtn,YesBtn", "NoBtn") +
                "QLabel#bdMessage{color:#22272E;font-size:13px;background:transparent;}");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(buildTitleBar("bd", title), 0);

  auto* body = new QWidget(this);
  body->setObjectName("bdBody");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(16);

  auto* messageRow = new QHBoxLayout();
  messageRow->setSpacing(12);
  auto* glyphLabel = new QLabel(glyph, body);
  glyphLabel->setObjectName("bdGlyph");
  glyphLabel->setFixedSize(32, 32);
  glyphLabel->setAlignment(Qt::AlignCenter);
  glyphLabel->setStyleSheet("font-size:20px;font-weight:bold;color:" + accent +
                            ";background:transparent;");
  auto* messageLabel = new QLabel(message, body);
  messageLabel->setObjectName("bdMessage");
  // Wrapping lets a long message grow downwards, which is what the height fitting at the end
  // relies on.
  messageLabel->setWordWrap(true);
  messageRow->addWidget(glyphLabel);
  messageRow->addWidget(messageLabel, 1);
  column->addLayout(messageRow);
  // Takes up spare height, so the buttons stay at the bottom under a short message.
  column->addStretch();

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  if (kind == Question) {
    QPushButton* no = makeButton("No", "bdNoBtn");
    QPushButton* yes = makeButton("Yes", "bdYesBtn");
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(no);
    buttons->addSpacing(10);
    buttons->addWidget(yes);
  } else {
    QPushButton* ok = makeButton("OK", "bdOkBtn");
    // Lets Enter dismiss the box; a question names no default button here.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
  }
  column->addLayout(buttons);
  outer->addWidget(body, 1);

  // A message that does not fit the 420 x 190 box grows it in height: an error the user
  // cannot read to the end is no report at all.
  fitHeightToContents();
}

void BrimlowDialog::information(QWidget* parent, const QString& title, const QString& message) {
  BrimlowDialog dialog(Information, title, message, parent);
  dialog.exec();
}

void BrimlowDialog::warning(QWidget* parent, const QString& title, const QString& message) {
  BrimlowDialog dialog(Warning, title, message, parent);
  dialog.exec();
}

// Blocks until answered. Anything other than acceptance counts as No, so callers can put the
// action to be confirmed behind a true result.
bool BrimlowDialog::question(QWidget* parent, const QString& title, const QString& message) {
  BrimlowDialog dialog(Question, title, message, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace brimlow
