#include "ui/FormatSize.h"

namespace brimlow {

QString formatSize(int64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  const double value = double(bytes);
  // QString::number always writes the C locale's full stop.
  if (bytes < 1048576) return QString::number(value / 1024.0, 'f', 1) + QStringLiteral(" KB");
  if (bytes < 1073741824)
    return QString::number(value / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(value / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

}  // namespace brimlow
