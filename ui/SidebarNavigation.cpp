/*
 * Shows a fixed-width column of four checkable buttons and keeps track of which one is selected.
 * Clicks and calls from code both end in selectButton, which updates all four buttons and then
 * currentIndex_; only the click path emits currentIndexChanged. Both paths return early when the
 * index is already current.
 */
#include "ui/SidebarNavigation.h"

#include <QIcon>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace brimlow {

namespace {

struct PageButton {
  const char* icon;
  const char* text;
};

constexpr PageButton kPageButtons[4] = {
    {":/icons/status.svg", "Status"},
    {":/icons/search.svg", "Search Files"},
    {":/icons/snapshots.svg", "Snapshots"},
    {":/icons/settings.svg", "Settings"},
};

}  // namespace

SidebarNavigation::SidebarNavigation(QWidget* parent) : QWidget(parent) {
  setFixedWidth(160);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // A QWidget subclass does not paint a style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setObjectName("sidebarNavigation");

  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(4);
  layout_->addSpacing(9);
  for (int i = 0; i < 4; ++i) {
    auto* button = new QToolButton(this);
    button->setObjectName("sidebarNavItem");
    button->setFixedHeight(84);
    button->setCursor(Qt::PointingHandCursor);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setIcon(QIcon(kPageButtons[i].icon));
    button->setIconSize(QSize(32, 32));
    button->setText(kPageButtons[i].text);
    // i is captured by value, so each button keeps its own index after the loop ends.
    connect(button, &QToolButton::clicked, this, [this, i] { onButtonClicked(i); });
    layout_->addWidget(button);
    buttons_[i] = button;
  }
  layout_->addStretch();
  // Calls selectButton directly because currentIndex_ already starts at 0: setCurrentIndex(0)
  // would return early and leave no button checked.
  selectButton(0);
}

SidebarNavigation::~SidebarNavigation() = default;

void SidebarNavigation::setCurrentIndex(int index) {
  if (index < 0 || index >= static_cast<int>(buttons_.size()) || index == currentIndex_) return;
  selectButton(index);
}

void SidebarNavigation::onButtonClicked(int index) {
  if (index == currentIndex_) return;
  // Selects before emitting, so a slot that reads currentIndex() gets the new index.
  selectButton(index);
  emit currentIndexChanged(index);
}

void SidebarNavigation::selectButton(int index) {
  for (int i = 0; i < static_cast<int>(buttons_.size()); ++i) {
    QToolButton* button = buttons_[i];
    const bool selected = i == index;
    // setChecked would emit toggled; the earlier blocking state is put back afterwards rather than
    // simply cleared.
    const bool wasBlocked = button->blockSignals(true);
    button->setChecked(selected);
    button->setProperty("selected", selected);
    button->blockSignals(wasBlocked);
    // The style sheet reads the property only when the widget is polished.
    button->style()->unpolish(button);
    button->style()->polish(button);
  }
  currentIndex_ = index;
}

}  // namespace brimlow
