#pragma once
// Whether a restore may write into a folder. A relative target would land wherever the
// program happened to be started, and a target inside the repository folder would mix restored
// files into the repository's own files; both are refused before a job is queued.
//
// Pure function, safe on any thread.

#include <QString>

namespace brimlow {

// Empty when `target` is acceptable; otherwise the message to show. `repositoryPath` may be
// empty (no repository configured), then only the form of the target is checked.
QString restoreTargetRefusal(const QString& target, const QString& repositoryPath);

}  // namespace brimlow
