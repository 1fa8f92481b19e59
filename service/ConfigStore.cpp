#include "service/ConfigStore.h"

namespace brimlow {

ConfigStore::ConfigStore() {}
ConfigStore::ConfigStore(const QString& filePath) { open(filePath); }
ConfigStore::~ConfigStore() {}
void ConfigStore::open(const QString& filePath) { path_ = filePath; }
QString ConfigStore::value(const QString&, const QString& defaultValue) const { return defaultValue; }
QStringList ConfigStore::valueList(const QString&) const { return {}; }
bool ConfigStore::setValue(const QString&, const QString&) { return false; }
bool ConfigStore::setValueList(const QString&, const QStringList&) { return false; }
bool ConfigStore::loadSettings(AppSettings&) const { return false; }
bool ConfigStore::saveSettings(const AppSettings&) { return false; }
void ConfigStore::addAuditEntry(const QString&, const QString&, const QString&, const QString&,
                                uint64_t) {}
int ConfigStore::purgeAuditOlderThan(int) { return -1; }
QList<AuditEntry> ConfigStore::auditEntries(int) const { return {}; }
QString ConfigStore::lastAuditCleanupDate() const { return {}; }
void ConfigStore::setLastAuditCleanupDate(const QString&) {}
QString ConfigStore::scheduleTime() const { return {}; }
QString ConfigStore::lastForgetDate() const { return {}; }
void ConfigStore::setLastForgetDate(const QString&) {}
void ConfigStore::setLastBackupTime(const QString&) {}
QString joinSettingsList(const QStringList&) { return {}; }
QStringList splitSettingsList(const QString&) { return {}; }
QString auditDurationText(int64_t) { return {}; }
int parseBackupInterval(const QString&) { return 0; }

}  // namespace brimlow
