#pragma once
// Wiping a secret held in one of Qt's types (a password typed into the window, its UTF-8 form)
// once it is no longer needed: the characters are overwritten with core's wipeSecret, so that
// the freed memory no longer holds them, and the string is emptied. A string that shares its
// buffer with another copy is detached first, and only this copy is wiped: wipe every copy that
// was taken.
//
// Safe on any thread for a string that thread owns.

#include <QByteArray>
#include <QString>

namespace brimlow {

void wipeSecret(QString& secret);
void wipeSecret(QByteArray& secret);

}  // namespace brimlow
