#pragma once

#include "datastore/BaseStore.h"
#include "ui_api/json/SharingUser.h"
#include "ui_api/json/VaultringRecords.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace zarv::data {

// One user's backups on one machine: how many of the user's plans there are shared.
struct Sharing {
    MachineID machineID;
    std::string machineName;
    UserID userID;
    std::int32_t sharingCount = 0; // 0: holds the user's backups, shares none
};

// Which machines of a pool hold which user's backups, and what is shared
// (Sharing of the ring database; names come from Usernames).
class SharingStore : public BaseStore {
public:
    explicit SharingStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Replaces the row of the (machine, user) pair.
    bool setSharing(const Sharing& sharing);
    // Every user sharing something, once; empty names without a Usernames row.
    bool getSharingUsers(std::list<SharingUser>& users);
    bool getUserMachines(const UserID& user, std::list<MachineIDAndName>& machines);
    bool getUserSharingMachines(const UserID& user, std::list<MachineIDAndName>& machines);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::Sharing> {
public:
    static std::size_t size() { return 4; }
    static void bind(std::size_t pos, const zarv::data::Sharing& s, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir) << s.machineID << s.machineName << s.userID << s.sharingCount;
    }
    static void prepare(std::size_t pos, const zarv::data::Sharing& s, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << s.machineID << s.machineName << s.userID << s.sharingCount;
    }
};

template <>
class TypeHandler<zarv::data::SharingUser> {
public:
    static std::size_t size() { return 3; }
    static void prepare(std::size_t pos, const zarv::data::SharingUser& u, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << u.id << u.email << u.name;
    }
    static void extract(std::size_t pos, zarv::data::SharingUser& u, const zarv::data::SharingUser& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor).read(u.id, def.id).read(u.email, def.email).read(u.name, def.name);
    }
};

// A row counts only with a machine id; otherwise the default record stays.
template <>
class TypeHandler<zarv::MachineIDAndName> {
public:
    static std::size_t size() { return 2; }
    static void prepare(std::size_t pos, const zarv::MachineIDAndName& m, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << m.machineID << m.hostname;
    }
    static void extract(std::size_t pos, zarv::MachineIDAndName& m, const zarv::MachineIDAndName& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::MachineIDAndName read;
        zarv::data::ColumnReader(pos, extractor).read(read.machineID, def.machineID).read(read.hostname, def.hostname);
        m = read.machineID.isNull() ? def : read;
    }
};

} // namespace Poco::Data
