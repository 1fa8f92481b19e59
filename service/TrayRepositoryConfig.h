#pragma once
// The repository configuration the service's jobs work on, made from a repository folder as the
// settings (or an init request) name it. Every job, refresh and request builds it here, so that
// all of them reach the same folder and find the password under the same vault id.

#include <QString>

#include "maintenance/RepositoryConfig.h"

namespace brimlow {

// `repositoryPath` as the file system spells it (QFile::encodeName, the encoding of every path
// the service hands to the engine), with "tray:" + that path as the credential id: the id the
// service stores the settings' password under. A plain value; safe on any thread.
RepositoryConfig trayRepositoryConfig(const QString& repositoryPath);

}  // namespace brimlow
