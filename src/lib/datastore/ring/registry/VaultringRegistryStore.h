#pragma once

#include "datastore/BaseStore.h"
#include "ui_api/json/VaultringRecords.h"
#include "utils/Identifiers.h"

#include <list>
#include <string>
#include <vector>

namespace zarv::data::storage {

// The storage registry's tables: joined pools (Vaultrings), what other
// machines advertise (AdvertisedVaultrings, emptied at every initialize) and
// the peers of each joined pool (Peers). The generic schema steps never touch
// them: the store's own initialize makes them.
class VaultringRegistryStore : public BaseStore {
public:
    explicit VaultringRegistryStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;
    bool initialize() override;

    // Stores id, name and enabled of the credentials.
    bool addVaultring(const VaultringCredentials& credentials);
    // False, with no error text, when no machine advertises the pool.
    bool joinAdvertisedVaultring(const VaultRingID& vaultringID);
    // A pool not registered gives its id, an empty name and enabled false.
    bool getVaultring(const VaultRingID& vaultringID, VaultringCredentials& credentials);
    bool getVaultringIDs(std::list<VaultRingID>& ids);
    bool getEnabledVaultringIDs(std::list<VaultRingID>& ids);
    bool getJoinedVaultrings(std::list<VaultringNameAndID>& pools);
    bool hasVaultring(const VaultRingID& vaultringID);
    bool isVaultringEnabled(const VaultRingID& vaultringID);
    // Joined and only-advertised pools in pool id order; a joined pool shows
    // its own name and flag, and of several advertisements of one pool the
    // most recently stored wins.
    bool getAllVaultrings(std::list<VaultringNameAndID>& pools);
    bool setVaultringEnabled(const VaultRingID& vaultringID, bool enabled);
    bool getVaultringEnabled(const VaultRingID& vaultringID, bool& enabled);
    bool removeVaultring(const VaultRingID& vaultringID);
    bool clearAdvertisedVaultrings(const MachineID& machineID);
    bool setAdvertisedVaultrings(const MachineID& machineID, const std::list<VaultringNameAndID>& pools);
    bool getAdvertisingMachines(const VaultRingID& vaultringID, std::list<MachineID>& machines);
    // `machines` ends holding the machines that became peers (emptied on failure).
    bool addAdvertisersAsPeers(const VaultRingID& vaultringID, std::list<MachineID>& machines);
    // Throws the database's exception.
    void getPeerVaultringIDs(const MachineID& machineID, std::list<VaultRingID>& ids);
    bool getVaultringsForPeer(const MachineID& machineID, std::list<VaultRingID>& ids);
    // Machine M announces every pool it serves: afterwards M is a peer of
    // exactly the joined pools it advertises. The lists are appended to.
    bool updatePeerAdvertisement(const MachineID& machineID, const std::list<VaultringNameAndID>& advertised,
                                 std::list<VaultRingID>& added, std::list<VaultRingID>& unchanged,
                                 std::list<VaultRingID>& removed);
};

} // namespace zarv::data::storage

namespace Poco::Data {

// Columns: pool id, name, enabled, joined.
template <>
class TypeHandler<zarv::VaultringNameAndID> {
public:
    static std::size_t size() { return 4; }
    static void prepare(std::size_t pos, const zarv::VaultringNameAndID& pool, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << pool.ID << pool.name;
    }
    static void extract(std::size_t pos, zarv::VaultringNameAndID& pool, const zarv::VaultringNameAndID& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(pool.ID, def.ID)
            .read(pool.name, def.name)
            .read(pool.enabled, def.enabled)
            .read(pool.joined, def.joined);
    }
};

} // namespace Poco::Data
