#include "ui/Resources.h"

#include <QFile>
#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerBrimlowResources() { Q_INIT_RESOURCE(brimlow); }

namespace brimlow {

void initResources() { registerBrimlowResources(); }

QString applicationStyleSheet() {
  QFile file(":/styles/brimlow.qss");
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
  return QString::fromUtf8(file.readAll());
}

}  // namespace brimlow
