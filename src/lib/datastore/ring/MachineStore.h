#pragma once

#include "datastore/BaseStore.h"
#include "datastore/ring/Machine.h"
#include "datastore/ring/StorageNodeChanges.h"
#include "datastore/ring/StorageNodeStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

using MachineList = std::vector<Machine>;

// The table Machine of a pool's ring database: one row per member machine.
// The ring is the online machines (status 2) ordered by machineDHT_ID; the
// neighbour queries wrap around its ends. List reads append; single reads
// that find no row leave the record as it was (callers test isValid).
class MachineStore : public BaseStore {
public:
    explicit MachineStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    bool getLocalMachine(Machine& machine);
    bool getMachine(const MachineID& id, Machine& machine);
    bool getOnlineMachines(MachineList& machines);
    bool getMachinesToSync(MachineList& machines);
    bool getMachineCount(std::int32_t& count);
    bool getCertificate(const MachineID& id, std::string& certificate);
    // The online machine before the machine's (or the position's) place on
    // the ring; the null id when none is online.
    bool getPredecessor(const MachineID& id, MachineID& predecessor);
    bool getPredecessorOfPosition(const DHTID& position, MachineID& predecessor);
    // The online machine after the reference's position; `successor` should
    // be a fresh record: it stays invalid when none is online.
    bool getSuccessor(const Machine& reference, Machine& successor);

    bool addMachine(const Machine& machine);
    // Every column but syncStatus.
    bool updateMachine(const MachineID& id, const Machine& machine);
    bool setLocalMachineStatus(Machine::StatusType status);
    bool setSyncStatus(const MachineID& id, Machine::DHTSyncStatus syncStatus);
    bool setCertificate(const MachineID& id, const std::string& certificate);
    // Going offline takes the machine's storage nodes offline too.
    bool setMachineStatus(const MachineID& id, Machine::StatusType status);
    // Every machine offline and not synchronised, then this machine online;
    // every other machine's nodes offline.
    bool resetMachineStates();
    // This machine's row: host name, ring position, online, protocol version 2.
    bool addLocalMachine();

    // Adds or updates the machine and replaces its node list, in one transaction.
    bool updateMachineAndNodes(const MachineID& id, const Machine& machine, const StorageNodeList& nodes,
                               StorageNodeChanges& changes);
    // The machine with its nodes and their history.
    bool removeMachine(const MachineID& id);

private:
    void rebuildWithRingPositions();
    template <class Reference>
    bool predecessorBelow(const std::string& position, const Reference& reference, MachineID& predecessor);
};

} // namespace zarv::data
