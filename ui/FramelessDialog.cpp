/*
 * Builds the parts that the dialogs share and leaves their arrangement to the subclass.
 * buildTitleBar and addCancelOkRow name their widgets from a prefix, and frameStyle writes rules
 * that find them by those names, so all of them need the same prefix. fitHeightToContents measures
 * the finished layout and therefore comes after it is filled. Mouse presses and moves that reach
 * the dialog go to drag_.
 */
#include "ui/FramelessDialog.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

namespace brimlow {

FramelessDialog::FramelessDialog(QWidget* parent, int width, int height) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_StyledBackground);
  setModal(true);
  setFixedSize(width, height);
  // Kept as the lower limit for fitHeightToContents, since the fixed height itself changes there.
  designHeight_ = height;
}

void FramelessDialog::fitHeightToContents() {
  if (layout() == nullptr) return;
  ensurePolished();  // fonts and paddings come from the dialog's style sheet
  // Showing or hiding a child leaves the layout stale; activating it now makes the measures below
  // current.
  layout()->activate();
  // totalHeightForWidth is -1 when nothing in the layout wraps to its width, and then the minimum
  // height decides.
  const int needed = std::max(layout()->totalHeightForWidth(width()),
                              layout()->totalMinimumSize().height());
  // With a design height of 200, contents needing 230 give 230; once an error line is hidden and
  // 150 is enough, the dialog goes back to 200.
  setFixedHeight(std::max(designHeight_, needed));
}

// The bar is a child of the dialog but in no layout yet; the caller has to place it.
QWidget* FramelessDialog::buildTitleBar(const QString& prefix, const QString& title) {
  auto* bar = new QWidget(this);
  bar->setObjectName(prefix + "TitleBar");
  bar->setFixedHeight(40);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* accent = new QWidget(bar);
  accent->setObjectName(prefix + "TitleAccent");
  accent->setFixedSize(4, 40);
  row->addWidget(accent);
  row->addSpacing(10);

  auto* label = new QLabel(title, bar);
  label->setObjectName(prefix + "TitleLabel");
  row->addWidget(label);
  row->addStretch();

  QPushButton* close = makeButton(QString(QChar(0x2715)), prefix + "CloseBtn");
  // Enter must never mean "close": the button takes no focus and is never the default.
  close->setAutoDefault(false);
  close->setFocusPolicy(Qt::NoFocus);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // makeButton made the dialog the parent; adding the button to this row moves it into the bar.
  row->addWidget(close);
  return bar;
}

// Only Cancel is connected here, so OK does nothing until the caller connects the returned button.
QPushButton* FramelessDialog::addCancelOkRow(QBoxLayout* column, const QString& prefix) {
  auto* row = new QHBoxLayout();
  row->addStretch();
  QPushButton* cancel = makeButton("Cancel", prefix + "CancelBtn");
  QPushButton* ok = makeButton("OK", prefix + "OkBtn");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Cancel keeps the auto-default that push buttons have in a dialog, so Enter still cancels while
  // Cancel has the focus.
  ok->setDefault(true);
  row->addWidget(cancel);
  row->addSpacing(10);
  row->addWidget(ok);
  column->addLayout(row);
  return ok;
}

QPushButton* FramelessDialog::makeButton(const QString& text, const QString& objectName) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(objectName);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QString FramelessDialog::frameStyle(const QString& prefix, const QString& accent, int titlePixels,
                                    const QString& body, const QString& acceptButtons,
                                    const QString& rejectButton) {
  QStringList accepts;
  QStringList acceptHovers;
  // The names come separated by commas without blanks. Prefix "bd" with "YesBtn,OkBtn" gives
  // "QPushButton#bdYesBtn,QPushButton#bdOkBtn"; the hover list is built apart because each
  // selector needs its own ":hover".
  for (const QString& name : acceptButtons.split(',')) {
    accepts << "QPushButton#" + prefix + name;
    acceptHovers << "QPushButton#" + prefix + name + ":hover";
  }
  const QString p = prefix;
  // The arg() overload with several strings fills all places in one pass, so a percent sign in a
  // value is not replaced again; it takes strings only, hence the converted pixel size.
  return QString(
             "QWidget#%1TitleBar{background:#2F3338;}"
             "QWidget#%1TitleAccent{background:%2;border-radius:2px;}"
             "QLabel#%1TitleLabel{color:%2;font-size:%3px;font-weight:700;background:transparent;}"
             "QPushButton#%1CloseBtn{background:transparent;color:#D6DBE0;border:none;"
             "font-size:16px;min-height:28px;padding:0 12px;}"
             "QPushButton#%1CloseBtn:hover{background:#C95B4A;color:#FFFFFF;}"
             "QWidget#%1%4{background:#FBF9F6;border:1px solid #DDD3C8;border-radius:3px;}")
             .arg(p, accent, QString::number(titlePixels), body) +
         accepts.join(',') +
         "{background:#F08A24;color:#FFFFFF;border:none;border-radius:3px;font-weight:600;"
         "min-height:32px;padding:0 24px;font-size:13px;}" +
         acceptHovers.join(',') + "{background:#F39A42;}" +
         QString("QPushButton#%1%2{background:#FBF9F6;border:1px solid #DDD3C8;border-radius:3px;"
                 "color:#5A5F66;min-height:32px;padding:0 20px;font-size:13px;}"
                 "QPushButton#%1%2:hover{background:#F6F1EA;border-color:#D2B18E;color:#22272E;}")
             .arg(p, rejectButton);
}

void FramelessDialog::mousePressEvent(QMouseEvent* event) { drag_.press(this, event); }

void FramelessDialog::mouseMoveEvent(QMouseEvent* event) { drag_.move(this, event); }

}  // namespace brimlow
