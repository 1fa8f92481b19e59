// The compiled-in icons and the application style sheet: every icon loads at the size the
// window draws it, and the sheet applies without a complaint from Qt.
#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/Resources.h"

namespace {

struct IconCase {
  const char* path;
  int size;
};

constexpr IconCase kIcons[] = {
    {":/icons/status.svg", 32},          {":/icons/search.svg", 32},
    {":/icons/snapshots.svg", 32},       {":/icons/settings.svg", 32},
    {":/icons/folder.svg", 20},          {":/icons/activity.svg", 20},
    {":/icons/calendar.svg", 20},        {":/icons/stats_snapshots.svg", 22},
    {":/icons/stats_files.svg", 22},     {":/icons/stats_original.svg", 22},
    {":/icons/stats_stored.svg", 22},    {":/icons/stats_saved.svg", 22},
    {":/icons/check.svg", 12},           {":/icons/app_icon.png", 64},
};

// Whether any pixel of the image is not fully transparent: an SVG that failed to render
// gives a valid but empty pixmap.
bool hasInk(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) != 0) return true;
  return false;
}

QStringList* capturedWarnings = nullptr;

void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtDebugMsg && capturedWarnings != nullptr) capturedWarnings->append(message);
}

}  // namespace

TEST(Resources, EveryIconLoadsAndDrawsAtItsSize) {
  for (const IconCase& icon : kIcons) {
    SCOPED_TRACE(icon.path);
    const QPixmap pixmap = QIcon(icon.path).pixmap(icon.size, icon.size);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.width(), icon.size);
    EXPECT_TRUE(hasInk(pixmap.toImage()));
  }
}

TEST(Resources, ApplicationIconIsTheFullSizeRgbaImage) {
  const QImage image(":/icons/app_icon.png");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(500, 500));
  EXPECT_TRUE(image.hasAlphaChannel());
}

TEST(Resources, StyleSheetAppliesWithoutWarnings) {
  const QString sheet = brimlow::applicationStyleSheet();
  ASSERT_FALSE(sheet.isEmpty());

  QStringList warnings;
  capturedWarnings = &warnings;
  QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
  const QString before = qApp->styleSheet();
  qApp->setStyleSheet(sheet);
  // Qt parses the sheet lazily, when it first polishes a widget.
  QWidget probe;
  auto* label = new QLabel("x", &probe);
  auto* button = new QPushButton("x", &probe);
  button->setProperty("role", "primary");
  probe.ensurePolished();
  label->ensurePolished();
  button->ensurePolished();
  qApp->setStyleSheet(before);
  qInstallMessageHandler(previous);
  capturedWarnings = nullptr;

  EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
}

// A ticked box is told from an empty one by its tick, not by colour alone: inside the orange
// square of the indicator (the application sheet is applied by the tests' main) there is white.
TEST(Resources, ATickedCheckBoxShowsItsTick) {
  QCheckBox box("Start at login");
  box.setChecked(true);
  box.show();
  const QImage image = box.grab().toImage();
  QRect square;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == QColor("#F08A24")) square |= QRect(x, y, 1, 1);
  ASSERT_GE(square.width(), 12);
  int light = 0;
  for (int y = square.top(); y <= square.bottom(); ++y)
    for (int x = square.left(); x <= square.right(); ++x)
      if (image.pixelColor(x, y).blue() > 200) ++light;
  EXPECT_GE(light, 8);
  brimlow::test::saveScreenshot(&box, "checkbox_ticked");
}

TEST(Resources, BrokenStyleSheetIsReported) {
  // The capture above would miss nothing only if Qt does report a sheet it cannot parse.
  QStringList warnings;
  capturedWarnings = &warnings;
  QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
  QWidget probe;
  probe.setStyleSheet("QWidget { color: #22272E; ");
  probe.ensurePolished();
  qInstallMessageHandler(previous);
  capturedWarnings = nullptr;
  EXPECT_FALSE(warnings.isEmpty());
}
