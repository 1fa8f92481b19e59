#pragma once
// The column of the four page buttons under the brand block. Exactly one button is selected at a
// time; the style sheet highlights it through the checked state or the "selected" property (the
// property survives a click on the selected button, which unchecks it in Qt's checkable logic).
//
// GUI thread only. The buttons are owned through Qt's parent tree.

#include <array>

#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace brimlow {

class SidebarNavigation : public QWidget {
  Q_OBJECT

 public:
  explicit SidebarNavigation(QWidget* parent = nullptr);
  ~SidebarNavigation() override;

  // Selects from code without emitting currentIndexChanged; an index outside 0-3 or equal to
  // the current one is ignored.
  void setCurrentIndex(int index);
  int currentIndex() const { return currentIndex_; }

 signals:
  // Emitted only when the user clicks a button other than the selected one.
  void currentIndexChanged(int index);

 private:
  void selectButton(int index);
  void onButtonClicked(int index);

  QVBoxLayout* layout_ = nullptr;
  std::array<QToolButton*, 4> buttons_{};
  int currentIndex_ = 0;
};

}  // namespace brimlow
