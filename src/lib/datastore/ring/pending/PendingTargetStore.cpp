/*
 * Drops the PendingTarget table and its version record when initialized; the generic schema steps
 * are left empty and report no table name, so they create and upgrade nothing.
 */
#include "datastore/ring/pending/PendingTargetStore.h"

#include "datastore/SchemaVersion.h"

namespace zarv::data {

PendingTargetStore::PendingTargetStore(Poco::Data::Session* session) : BaseStore(session) {}

void PendingTargetStore::getTableNames(std::vector<std::string>&) {}

int PendingTargetStore::getLatestVersion(const std::string&) { return -1; }

void PendingTargetStore::createSchema(const std::string&) {}

void PendingTargetStore::upgradeSchema(const std::string&, int) {}

bool PendingTargetStore::initialize() { return dropTableAndVersion("PendingTarget", session()); }

} // namespace zarv::data
