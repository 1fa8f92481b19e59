#pragma once
// The one encoding between a path the window or the settings hold as text (a QString) and the
// bytes the file system and the engine take: QFile::encodeName and its inverse decodeName,
// by which Qt's file dialogs and listings turn a name into text. A name read as text that way
// comes back with its own bytes; one that is not UTF-8 has no exact text form (decoding puts
// U+FFFD in place of each bad byte), so a path that must reach such a name travels as bytes.
// On Linux Qt 6 encodes to UTF-8 whatever the locale: toUtf8 gives the same bytes except for an
// unpaired surrogate, which no decoded name holds, where it writes an ordinary "?" and
// encodeName U+FFFD. Every path the service hands to the engine, SQLite or a system call is
// encoded here. Pure functions, safe on any thread.

#include <filesystem>
#include <string>

#include <QString>

namespace brimlow {

std::string pathBytes(const QString& path);
std::filesystem::path fileSystemPath(const QString& path);

// The text form of a path the file system or the engine gives, for the window and the log.
QString pathText(const std::filesystem::path& path);

}  // namespace brimlow
