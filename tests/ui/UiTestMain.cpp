// One QApplication for the whole widget-test run, on the offscreen platform unless the caller
// chose another, in a UTF-8 locale, with the program's resources registered and its style sheet
// applied.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "ui/Resources.h"
#include "ui/SetupWizard.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Texts compared byte for byte (non-ASCII names, status lines) need a UTF-8 locale whatever
  // the caller's, before Qt reads it.
  setenv("LC_ALL", "C.UTF-8", 1);
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  brimlow::initResources();
  // The look the program has once its window is built, whatever order the tests run in.
  app.setStyleSheet(brimlow::applicationStyleSheet());
  // A window built on an empty store would wait for the first-start wizard; the wizard's own
  // tests put the real one back.
  brimlow::SetupWizard::setFirstStartRunner([](auto*, auto*) { return int(QDialog::Rejected); });
  return RUN_ALL_TESTS();
}
