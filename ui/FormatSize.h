#pragma once
// The byte-count text of the Search Files page, the restore view's contents tree and the
// snapshot compare: "%1 B" below 1024 (negative counts included), else KB, MB or GB with one
// decimal and a full stop, whatever the locale. It differs on purpose from the status summary's
// formatBytes (which gives GB two decimals and no bytes unit); both stay.

#include <cstdint>

#include <QString>

namespace brimlow {

QString formatSize(int64_t bytes);

}  // namespace brimlow
