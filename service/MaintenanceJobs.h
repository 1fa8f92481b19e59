#pragma once
// The work items that the worker builds without a factory of its own: the daily retention job,
// the search-index refresh and the creation of a repository. They keep the TaskWork contract;
// a failure is thrown as "Forget failed: ", "Index failed: " or "Init failed: " and the
// engine's message.

#include <memory>

#include <QString>

#include "service/JobWork.h"

struct sqlite3;

namespace brimlow {

// Forgets the snapshots beyond the keep counts of the retention preset `prunePreset` (never one
// tagged "protected"), then runs a report-only prune. An unknown preset forgets nothing and
// fails.
TaskWork forgetAndPruneWork(VaultPtr vault, RepositoryConfig config, QString prunePreset);

// Brings the search database in step with the repository.
TaskWork refreshSearchIndexWork(std::shared_ptr<sqlite3> searchDb, VaultPtr vault,
                                RepositoryConfig config);

// Creates a new repository at the configuration's path with the vault's password for its
// credential id (the worker stores it there first).
TaskWork initRepositoryWork(VaultPtr vault, RepositoryConfig config);

}  // namespace brimlow
