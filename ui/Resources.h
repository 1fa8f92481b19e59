#pragma once
// The icons and the application style sheet live in the `ui` static library's compiled-in
// resources. A static library's resources are not registered on their own: call
// initResources() once, before the first icon or the sheet is loaded. GUI thread.

#include <QString>

namespace brimlow {

void initResources();

// The application style sheet from the resources as UTF-8 text; empty when it is missing.
QString applicationStyleSheet();

}  // namespace brimlow
