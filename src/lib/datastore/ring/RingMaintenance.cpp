/*
 * Compacts ring and storage node databases with VACUUM once enough of their pages are free, and
 * keeps the time of the last maintenance in the ring database. Both maintain functions read the
 * page statistics, log them, ask isVacuumDue and only then compact. For a node database the ring
 * database is involved too: the node is marked offline there first and gets its former status back
 * afterwards, whether or not VACUUM succeeded. The timestamp functions stand apart, so the caller
 * has to record a run.
 */
#include "datastore/ring/RingMaintenance.h"

#include "datastore/AlertHook.h"
#include "datastore/KeyValueStore.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/P2PDHTDBConnectionMgr.h"
#include "datastore/ring/StorageNodeStore.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <cstdio>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Both limits must be met. With 2 MiB free, a 10 MiB ring database (20%) is due, while a 100 MiB
// one (2%) is not.
const VacuumThreshold kVaultringVacuumThreshold{1048576, 0.1f};
const VacuumThreshold kStorageNodeVacuumThreshold{10485760, 0.05f};

namespace {

const std::string kLastMaintenanceKey = "lastMaintenanceTimestamp";

bool readSpace(Poco::Data::Session& session, std::uint64_t& free, float& freeFraction) {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    return session.isConnected() && getDatabaseSpaceStats(session, total, used, free, freeFraction);
}

void vacuumSkipped() { logTrace("Conditions for vacuum are not met.  Vacuum skipped."); }

// Puts the node back to the status it had before it was marked offline.
void restoreNodeAfterMaintenance(const VaultRingID& vaultringID, const StorageNode& node, bool vacuumed) {
    const char* guid = node.storageNodeGUID.c_str();
    // Opens its own ring session, since the one used for marking the node offline was closed
    // before the VACUUM.
    Poco::Data::Session ring = getP2PDHTSession(vaultringID);
    if (!ring.isConnected()) {
        return;
    }
    // A failure here leaves the node unavailable, so it is raised as an alert as well as logged.
    // The GUID in the alert's id keeps alerts for different nodes apart.
    if (!StorageNodeStore(&ring).restoreStatus(node.storageNodeGUID)) {
        logTracef("Unable to restore status of node %s after maintenance.", guid);
        postAlert(vaultringID, "", "", "storageNodeAlert-UnableToBringOnline-" + node.storageNodeGUID,
                  kStorageNodeAlert, "Unable to restore status of node %s after maintenance.  The storage node is unavailable.",
                  node.name.c_str());
    }
    if (vacuumed) {
        logTracef("Finished vacuumming storage node %s.", guid);
    }
}

} // namespace

bool getDatabaseSpaceStats(Poco::Data::Session& session, std::uint64_t& total, std::uint64_t& used,
                           std::uint64_t& free, float& freeFraction) {
    try {
        Poco::UInt64 pageCount = 0;
        Poco::UInt64 pageSize = 0;
        Poco::UInt64 freePages = 0;
        session << "PRAGMA page_count", into(pageCount), now;
        session << "PRAGMA page_size", into(pageSize), now;
        session << "PRAGMA freelist_count", into(freePages), now;
        // SQLite counts in pages. With 1000 pages of 4096 bytes and 150 of them free, total is
        // 4096000, used 3481600, free 614400 and the fraction 0.15.
        total = pageCount * pageSize;
        used = (pageCount - freePages) * pageSize;
        free = freePages * pageSize;
        freeFraction = static_cast<float>(freePages) / static_cast<float>(pageCount);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool isVacuumDue(const VacuumThreshold& threshold, std::uint64_t free, float freeFraction, bool force) {
    // force bypasses both limits, but the callers still need readable statistics before they get
    // here.
    return force || (free >= threshold.minFreeBytes && freeFraction >= threshold.minFreeFraction);
}

std::string freeSpaceReport(std::uint64_t free, float freeFraction) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.2f", freeFraction * 100);
    return std::string(percent) + "% freespace, " + std::to_string(free) + " bytes recoverable";
}

void maintainVaultringDatabase(const VaultRingID& vaultringID, bool force) {
    try {
        Poco::Data::Session session = getP2PDHTSession(vaultringID);
        std::uint64_t free = 0;
        float freeFraction = 0;
        if (!readSpace(session, free, freeFraction)) {
            return;
        }
        logTrace("Vaultring " + vaultringID.toString() + " maintenance: " + freeSpaceReport(free, freeFraction));
        if (!isVacuumDue(kVaultringVacuumThreshold, free, freeFraction, force)) {
            vacuumSkipped();
            return;
        }
        logTrace("About to vacuumm.");
        // SQLite refuses VACUUM inside a transaction, so none may be open on this session.
        session << "VACUUM", now;
    } catch (const Poco::Exception& e) {
        logException(e);
    }
}

void maintainStorageNodeDatabase(const VaultRingID& vaultringID, const StorageNode& node, bool force) {
    try {
        const char* guid = node.storageNodeGUID.c_str();
        // Opened before the node is marked offline, so a failure to open it or to read its
        // statistics leaves the node's status alone.
        Poco::Data::Session nodeSession = getDataStorageSession(vaultringID, node, false);
        std::uint64_t free = 0;
        float freeFraction = 0;
        if (!readSpace(nodeSession, free, freeFraction)) {
            return;
        }
        logTrace("Storage node " + node.name + " maintenance: " + freeSpaceReport(free, freeFraction));
        if (!isVacuumDue(kStorageNodeVacuumThreshold, free, freeFraction, force)) {
            vacuumSkipped();
            return;
        }
        logTracef("About to vacuumm storage node %s.", guid);
        bool markedOffline = false;
        {
            // The inner block closes the ring session before the VACUUM, which can take long on a
            // large node database.
            Poco::Data::Session ring = getP2PDHTSession(vaultringID);
            markedOffline = ring.isConnected() && StorageNodeStore(&ring).markOffline(node.storageNodeGUID);
        }
        // Without the offline mark the node would still count as available during the VACUUM, so
        // the work is skipped. There is no status to restore on this path.
        if (!markedOffline) {
            logTracef("Failed to mark storage node %s offline for vacuuming.  Skipping.", guid);
            return;
        }
        bool vacuumed = false;
        // Has its own handler because an exception passing to the outer one would skip the restore
        // and leave the node offline.
        try {
            nodeSession << "VACUUM", now;
            vacuumed = true;
        } catch (const Poco::Exception& e) {
            logException(e);
        }
        restoreNodeAfterMaintenance(vaultringID, node, vacuumed);
    } catch (const Poco::Exception& e) {
        logException(e);
    }
}

void getLastMaintenanceTime(const VaultRingID& vaultringID, Poco::Timestamp& time) {
    Poco::Data::Session session = getP2PDHTSession(vaultringID);
    std::string stored;
    // The default "0" keeps parse64 working when nothing is stored yet and yields the start of
    // 1970, which is earlier than any real run.
    KeyValueStore(&session).getValue(kLastMaintenanceKey, stored, "0");
    time = Poco::Timestamp(Poco::NumberParser::parse64(stored));
}

void setLastMaintenanceTime(const VaultRingID& vaultringID, const Poco::Timestamp& time) {
    Poco::Data::Session session = getP2PDHTSession(vaultringID);
    // Writes microseconds because getLastMaintenanceTime passes the parsed number straight to
    // Poco::Timestamp, which counts in that unit.
    KeyValueStore(&session).setValue(kLastMaintenanceKey, std::to_string(time.epochMicroseconds()), false);
}

// A default-constructed Poco::Timestamp holds the current time.
void setLastMaintenanceTimeNow(const VaultRingID& vaultringID) { setLastMaintenanceTime(vaultringID, Poco::Timestamp()); }

} // namespace zarv::data
