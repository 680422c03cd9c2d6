#pragma once

#include "sqliteutils/ColumnBinding.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>

namespace zarv::data {

// A member machine of a pool; its ring position is the DHT id of its machine id.
struct Machine {
    enum StatusType : std::int32_t { Offline = 1, Online = 2 };
    // 0: not yet synchronised; other values belong to the callers of setSyncStatus.
    enum DHTSyncStatus : std::int32_t { NotSynchronised = 0 };

    MachineID machineVRGUID;
    DHTID machineDHT_ID;
    std::string hostname;
    StatusType status = Offline;
    DHTSyncStatus syncStatus = NotSynchronised;
    std::int32_t protocolVersion = 1;
    // Filled from a table row; not a column.
    bool isValid = false;
};

// Column order of the record's handler, of whole-record reads and of the insert.
extern const std::string kMachineColumns;
// The protocol this machine speaks, as written into its own row.
extern const std::string kMachineProtocolVersion; // "2"
std::int32_t machineProtocolVersion();

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::Machine> {
public:
    static std::size_t size() { return 6; }
    static void bind(std::size_t pos, const zarv::data::Machine& m, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir)
            << m.machineVRGUID << m.machineDHT_ID << m.hostname << static_cast<std::int32_t>(m.status)
            << static_cast<std::int32_t>(m.syncStatus) << m.protocolVersion;
    }
    static void prepare(std::size_t pos, const zarv::data::Machine& m, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator)
            << m.machineVRGUID << m.machineDHT_ID << m.hostname << static_cast<std::int32_t>(m.status)
            << static_cast<std::int32_t>(m.syncStatus) << m.protocolVersion;
    }
    static void extract(std::size_t pos, zarv::data::Machine& m, const zarv::data::Machine& def,
                        AbstractExtractor::Ptr extractor) {
        std::int32_t status = def.status;
        std::int32_t syncStatus = def.syncStatus;
        zarv::data::ColumnReader(pos, extractor)
            .read(m.machineVRGUID, def.machineVRGUID)
            .read(m.machineDHT_ID, def.machineDHT_ID)
            .read(m.hostname, def.hostname)
            .read(status, std::int32_t(def.status))
            .read(syncStatus, std::int32_t(def.syncStatus))
            .read(m.protocolVersion, def.protocolVersion);
        m.status = static_cast<zarv::data::Machine::StatusType>(status);
        m.syncStatus = static_cast<zarv::data::Machine::DHTSyncStatus>(syncStatus);
        m.isValid = true;
    }
};

} // namespace Poco::Data
