#pragma once
// The block at the top of the left panel: product name, the two slogan lines and the version.
// Its look comes from the application style sheet by object name. GUI thread only.

#include <QWidget>

namespace brimlow {

class BrandWidget : public QWidget {
 public:
  explicit BrandWidget(QWidget* parent = nullptr);
  ~BrandWidget() override;
};

}  // namespace brimlow
