#pragma once
// A page of the main window's stack whose content is still to be built: it shows the page's
// heading and a line saying so, in the page's colours. GUI thread only.

#include <QString>
#include <QWidget>

namespace brimlow {

class PlaceholderPage : public QWidget {
 public:
  // `objectName` is the page's name for the style sheet ("searchFilesPage", ...), `barName`
  // its heading bar's.
  PlaceholderPage(const QString& objectName, const QString& barName, const QString& title,
                  QWidget* parent = nullptr);
  ~PlaceholderPage() override;
};

}  // namespace brimlow
