/*
 * Stores the member machines of a pool in one table and answers ring-neighbour questions from it
 * by sorting the online rows by position. Whole-record reads share one column list with the
 * record's handler, so positions in the SQL and in the handler have to agree. Writes go through
 * runInTransaction. Those that also concern storage nodes run a StorageNodeStore on the same
 * session inside that transaction, so machine and node rows change together. The table starts in
 * its oldest form and needs the upgrade steps, in ascending order, before the whole-record queries
 * can work.
 */
#include "datastore/ring/MachineStore.h"

#include "datastore/StoreOperation.h"
#include "utils/Logging.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// A column added here also has to be added, at the same place, to the handler's bind, prepare,
// extract and size, and to the six placeholders in addMachine. The certificate column is left out,
// so whole-record reads don't load it; getCertificate and setCertificate handle it separately.
const std::string kMachineColumns = "machineVRGUID, machineDHT_ID, hostname, status, syncStatus, protocolVersion";
const std::string kMachineProtocolVersion = "2";

std::int32_t machineProtocolVersion() { return std::stoi(kMachineProtocolVersion); }

namespace {

const std::string kTable = "Machine";
// Built from kMachineColumns during static initialisation, which follows definition order within a
// source file, so this has to stay below it.
const std::string kSelect = "SELECT " + kMachineColumns;
// A scalar subquery: while KeyValue holds no MachineID row it yields NULL, the comparison matches
// nothing, and getLocalMachine and setLocalMachineStatus touch no row.
const std::string kThisMachine = "(SELECT Value FROM KeyValue WHERE Key='MachineID')";
// Several queries below spell this status as the literal 2 in their SQL, so a changed enum value
// would have to be changed there as well.
const std::int32_t kOnline = Machine::Online;
const std::int32_t kOffline = Machine::Offline;

} // namespace

MachineStore::MachineStore(Poco::Data::Session* session) : BaseStore(session) {}

void MachineStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

// Equals the highest case in upgradeSchema; a new step needs both a new case and a higher number
// here.
int MachineStore::getLatestVersion(const std::string&) { return 5; }

// Creates only the oldest layout, without syncStatus, certificate or protocolVersion. A new table
// therefore depends on steps 2 to 5 as much as an old one does.
void MachineStore::createSchema(const std::string&) {
    session() << "CREATE TABLE IF NOT EXISTS Machine (machineVRGUID TEXT NOT NULL, machineDHT_ID TEXT, hostname TEXT "
                 "NOT NULL, status INT NOT NULL, UNIQUE(machineVRGUID)) ",
        now;
}

// Each call applies just the step that leads to the given version. Order matters: step 2 recreates
// the table with four columns, so running it after a later step would lose the columns that step
// added.
void MachineStore::upgradeSchema(const std::string&, int version) {
    switch (version) {
    case 2:
        rebuildWithRingPositions();
        break;
    case 3:
        session() << "ALTER TABLE Machine ADD COLUMN syncStatus INT DEFAULT 0 NOT NULL", now;
        break;
    case 4:
        session() << "ALTER TABLE Machine ADD COLUMN certificate TEXT", now;
        break;
    case 5: {
        // Existing rows get protocol 1 through the default; then this machine's own row is raised
        // to 2. Other machines stay at 1 until updateMachine writes their value.
        session() << "ALTER TABLE Machine ADD COLUMN protocolVersion INT DEFAULT 1 NOT NULL", now;
        const std::int32_t protocol = machineProtocolVersion();
        session() << "UPDATE Machine SET protocolVersion = ? WHERE machineVRGUID = ?", bind(protocol),
            bind(getMachineID()), now;
        break;
    }
    default:
        break;
    }
}

// Every row's ring position is computed again from its machine id, whatever was stored.
void MachineStore::rebuildWithRingPositions() {
    // Four parallel vectors, one element per row: the same index in each belongs to the same
    // machine. They have to be filled before the table is dropped.
    std::vector<std::string> ids;
    std::vector<std::string> positions;
    std::vector<std::string> hostnames;
    std::vector<std::int32_t> statuses;
    session() << "SELECT machineVRGUID, machineDHT_ID, hostname, status FROM Machine", into(ids), into(positions),
        into(hostnames), into(statuses), now;
    session() << "DROP TABLE Machine", now;
    session() << "CREATE TABLE Machine (machineVRGUID TEXT NOT NULL, machineDHT_ID TEXT NOT NULL, hostname TEXT NOT "
                 "NULL, status INT NOT NULL, UNIQUE(machineVRGUID)) ",
        now;
    // Poco refuses to bind an empty collection, so an empty table has to stop here, already in its
    // new layout.
    if (ids.empty()) {
        return;
    }
    for (std::size_t row = 0; row < ids.size(); ++row) {
        positions[row] = makeDHTID(MachineID(ids[row])).str();
    }
    // Binding vectors runs the insert once per element, so three machines give three rows from
    // this one statement.
    session() << "INSERT INTO Machine (machineVRGUID, machineDHT_ID, hostname, status) VALUES (?, ?, ?, ?)", use(ids),
        use(positions), use(hostnames), use(statuses), now;
}

bool MachineStore::getLocalMachine(Machine& machine) {
    return runCatching(*this, [&] {
        selectRow(session(), kSelect + " FROM Machine WHERE machineVRGUID = " + kThisMachine, machine);
    });
}

bool MachineStore::getMachine(const MachineID& id, Machine& machine) {
    return runCatching(*this, [&] { selectRow(session(), kSelect + " FROM Machine WHERE machineVRGUID = ?", machine, id); });
}

// Sorted by position, so the list walks the ring upwards from its lowest online machine.
bool MachineStore::getOnlineMachines(MachineList& machines) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM Machine WHERE status = ? ORDER BY machineDHT_ID", machines, kOnline);
    });
}

bool MachineStore::getMachinesToSync(MachineList& machines) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM Machine WHERE syncStatus = 0 AND status = 2", machines);
    });
}

bool MachineStore::getMachineCount(std::int32_t& count) {
    return runCatching(*this, [&] { session() << "SELECT COUNT(*) FROM Machine", into(count), now; });
}

// Reads into a local string first, so the caller's value changes only when the machine has a row.
bool MachineStore::getCertificate(const MachineID& id, std::string& certificate) {
    return runCatching(*this, [&] {
        std::string stored;
        if (selectRow(session(), "SELECT certificate FROM Machine WHERE machineVRGUID = ?", stored, id)) {
            certificate = stored;
        }
    });
}

// `position` is SQL text containing exactly one placeholder, and `reference` is the value bound to
// it: a machine id for the subquery form, a ring position for the plain "?". With online positions
// 10, 40 and 70, a reference at 40 gives 10, while one at 10 finds nothing below and wraps to 70.
// A lone online machine is its own predecessor. An unknown machine id makes the subquery NULL, so
// that search also falls through to the highest position.
template <class Reference>
bool MachineStore::predecessorBelow(const std::string& position, const Reference& reference,
                                    MachineID& predecessor) {
    return runCatching(*this, [&] {
        MachineID found;
        selectRow(session(),
                  "SELECT machineVRGUID FROM Machine WHERE status = 2 AND machineDHT_ID < " + position +
                      " ORDER BY machineDHT_ID DESC LIMIT 1",
                  found, reference);
        if (found.isNull()) {
            // Wrap around: the online machine with the highest position.
            selectRow(session(), "SELECT machineVRGUID FROM Machine WHERE status = 2 ORDER BY machineDHT_ID DESC LIMIT 1",
                      found);
        }
        // Assigned even when nothing was found, so an earlier value in the caller's variable is
        // replaced by the null id.
        predecessor = found;
    });
}

bool MachineStore::getPredecessor(const MachineID& id, MachineID& predecessor) {
    return predecessorBelow("(SELECT machineDHT_ID FROM Machine WHERE machineVRGUID = ?)", id, predecessor);
}

bool MachineStore::getPredecessorOfPosition(const DHTID& position, MachineID& predecessor) {
    return predecessorBelow("?", position, predecessor);
}

// Mirror image of predecessorBelow: with 10, 40 and 70 online, a reference at 70 wraps to 10. The
// wrap is decided by isValid, which the handler sets when it reads a row; a record that arrives
// already valid would skip the second query and keep its old contents.
bool MachineStore::getSuccessor(const Machine& reference, Machine& successor) {
    return runCatching(*this, [&] {
        selectRow(session(), kSelect + " FROM Machine WHERE status = 2 AND machineDHT_ID > ? ORDER BY machineDHT_ID LIMIT 1",
                  successor, reference.machineDHT_ID);
        if (!successor.isValid) {
            // Wrap around: the online machine with the lowest position.
            selectRow(session(), kSelect + " FROM Machine WHERE status = 2 ORDER BY machineDHT_ID LIMIT 1", successor);
        }
    });
}

// The single bind fills all six placeholders through the record's handler. The unique machine id
// makes a second insert for the same machine fail.
bool MachineStore::addMachine(const Machine& machine) {
    return runInTransaction(*this, session(), [&] {
        session() << "INSERT INTO Machine(" + kMachineColumns + ") VALUES (?, ?, ?, ?, ?, ?) ", bind(machine), now;
    });
}

// The row is chosen by `id`; the id inside `machine` is not written. The stored certificate and
// sync status survive, and an unknown id changes nothing.
bool MachineStore::updateMachine(const MachineID& id, const Machine& machine) {
    return runInTransaction(*this, session(), [&] {
        const std::int32_t status = machine.status;
        session() << "UPDATE Machine SET machineDHT_ID = ?, hostname = ?, status = ?, protocolVersion = ? WHERE "
                     "machineVRGUID = ?",
            bind(machine.machineDHT_ID), bind(dbText(machine.hostname)), bind(status), bind(machine.protocolVersion),
            bind(id), now;
    });
}

// Changes this machine's row alone; unlike setMachineStatus, it doesn't touch storage nodes when
// going offline.
bool MachineStore::setLocalMachineStatus(Machine::StatusType status) {
    return runInTransaction(*this, session(), [&] {
        const std::int32_t number = status;
        session() << "UPDATE Machine SET status = ? WHERE machineVRGUID = " + kThisMachine, bind(number), now;
    });
}

bool MachineStore::setSyncStatus(const MachineID& id, Machine::DHTSyncStatus syncStatus) {
    return runInTransaction(*this, session(), [&] {
        const std::int32_t number = syncStatus;
        session() << "UPDATE Machine SET syncStatus = ? WHERE machineVRGUID = ?", bind(number), bind(id), now;
    });
}

bool MachineStore::setCertificate(const MachineID& id, const std::string& certificate) {
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE Machine SET certificate = ? WHERE machineVRGUID = ?", bind(dbText(certificate)), bind(id),
            now;
    });
}

bool MachineStore::setMachineStatus(const MachineID& id, Machine::StatusType status) {
    return runInTransaction(*this, session(), [&] {
        const std::int32_t number = status;
        session() << "UPDATE Machine SET status = ? WHERE machineVRGUID = ?", bind(number), bind(id), now;
        // Coming online ends here: the machine's storage nodes are not brought back online with
        // it.
        if (status != Machine::Offline) {
            return true;
        }
        logTracef("Remote machine %s has gone offline.  Marking its storage nodes offline.", id.toString().c_str());
        return StorageNodeStore(_session).markMachineNodesOffline(id);
    });
}

bool MachineStore::resetMachineStates() {
    return runInTransaction(*this, session(), [&] {
        const std::int32_t notSynchronised = Machine::NotSynchronised;
        // All rows go offline first and this machine's row is then set online; the reverse order
        // would leave this machine offline too.
        session() << "UPDATE Machine SET syncStatus = ?, status = ?", bind(notSynchronised), bind(kOffline), now;
        session() << "UPDATE Machine SET status = ? WHERE machineVRGUID = ?", bind(kOnline), bind(getMachineID()),
            now;
        StorageNodeStore nodes(_session);
        if (!nodes.markRemoteNodesOffline()) {
            // The node store keeps its own error text, so it is copied here for callers who ask
            // this store.
            copyLastError(nodes);
            return false;
        }
        return true;
    });
}

bool MachineStore::addLocalMachine() {
    try {
        const MachineID id = getMachineID();
        Machine machine;
        machine.hostname = getHostName();
        // A NOT NULL column would still accept an empty string, so the check is made here; the
        // exception ends up in setLastError like other Poco failures.
        if (machine.hostname.empty()) {
            throw Poco::Exception("Cannot get host name");
        }
        machine.machineDHT_ID = makeDHTID(id);
        machine.machineVRGUID = id;
        machine.status = Machine::Online;
        machine.protocolVersion = machineProtocolVersion();
        return addMachine(machine);
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

// The row count, 0 or 1 because the id is unique, chooses between update and insert. The insert
// takes its key from `machine` while the count and the node list use `id`, so both have to name
// the same machine. addMachine and updateMachine call runInTransaction again, within the
// transaction opened here.
bool MachineStore::updateMachineAndNodes(const MachineID& id, const Machine& machine, const StorageNodeList& nodes,
                                         StorageNodeChanges& changes) {
    return runInTransaction(*this, session(), [&] {
        std::int32_t count = 0;
        session() << "SELECT COUNT(1) FROM Machine WHERE machineVRGUID = ?", bind(id), into(count), now;
        if (!(count > 0 ? updateMachine(id, machine) : addMachine(machine))) {
            return false;
        }
        StorageNodeStore nodeStore(_session);
        if (!nodeStore.updateStorageNodesForMachine(id, nodes, changes)) {
            copyLastError(nodeStore);
            return false;
        }
        return true;
    });
}

// Deleting a machine that has no row is not an error, so its storage nodes are still removed.
bool MachineStore::removeMachine(const MachineID& id) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM Machine WHERE machineVRGUID = ?", bind(id), now;
        StorageNodeStore nodes(_session);
        if (!nodes.deleteMachineStorageNodes(id)) {
            copyLastError(nodes);
            return false;
        }
        return true;
    });
}

} // namespace zarv::data
