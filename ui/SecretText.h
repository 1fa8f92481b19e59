#pragma once
// Wiping a password held in a QString once it is no longer needed, so that the freed memory no
// longer holds it. A string that shares its buffer with another copy is detached first, and
// only this copy is wiped: wipe every copy that was taken.
//
// Safe on any thread for a string that thread owns.

#include <QString>

namespace brimlow {

void wipeSecret(QString& secret);

}  // namespace brimlow
