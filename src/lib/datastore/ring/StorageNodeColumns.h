/*
 * Lets Poco bind and read a whole storage-node record as one value, so a single bind(node) covers
 * 18 columns. Binding, preparing and reading walk the fields in one shared order, that of
 * kStorageNodeColumns, from which the SELECT and INSERT texts are also built. The
 * lastAttachedStatus column is not part of the record, so a whole-record update leaves it as it
 * was and an insert gives it the column default of 0.
 */
#pragma once

// The ring database's column mapping of the storage-node record.

#include "sqliteutils/ColumnBinding.h"
#include "ui_api/json/StorageNode.h"

#include <string>

namespace zarv::data {

// Column order of the record's handler, of whole-record reads and of the insert.
extern const std::string kStorageNodeColumns;

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::StorageNode> {
public:
    // Poco moves the placeholder position on by this number: in updateStorageNode the record fills
    // the first 18 placeholders and the GUID of the WHERE clause the 19th. A new column has to be
    // counted here and added at the same place in all three field lists and in
    // kStorageNodeColumns.
    static std::size_t size() { return 18; }
    static void bind(std::size_t pos, const zarv::data::StorageNode& n, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir)
            << n.storageNodeGUID << n.machineVRGUID << n.user << n.name << n.databaseFilePath
            << static_cast<std::int32_t>(n.type) << n.status << n.descriptor << n.capacity << n.highWatermark
            << n.currentSize << n.deviceFreeSpace << n.deviceCapacity << n.isPrivate << n.isPortable
            << n.hasSpaceAvailable << n.avgResponseTime << n.volumeID;
    }
    static void prepare(std::size_t pos, const zarv::data::StorageNode& n, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator)
            << n.storageNodeGUID << n.machineVRGUID << n.user << n.name << n.databaseFilePath
            << static_cast<std::int32_t>(n.type) << n.status << n.descriptor << n.capacity << n.highWatermark
            << n.currentSize << n.deviceFreeSpace << n.deviceCapacity << n.isPrivate << n.isPortable
            << n.hasSpaceAvailable << n.avgResponseTime << n.volumeID;
    }
    static void extract(std::size_t pos, zarv::data::StorageNode& n, const zarv::data::StorageNode& def,
                        AbstractExtractor::Ptr extractor) {
        std::int32_t type = def.type;
        zarv::data::ColumnReader(pos, extractor)
            .read(n.storageNodeGUID, def.storageNodeGUID)
            .read(n.machineVRGUID, def.machineVRGUID)
            .read(n.user, def.user)
            .read(n.name, def.name)
            .read(n.databaseFilePath, def.databaseFilePath)
            .read(type, std::int32_t(def.type))
            .read(n.status, def.status)
            .read(n.descriptor, def.descriptor)
            .read(n.capacity, def.capacity)
            .read(n.highWatermark, def.highWatermark)
            .read(n.currentSize, def.currentSize)
            .read(n.deviceFreeSpace, def.deviceFreeSpace)
            .read(n.deviceCapacity, def.deviceCapacity)
            .read(n.isPrivate, def.isPrivate)
            .read(n.isPortable, def.isPortable)
            .read(n.hasSpaceAvailable, def.hasSpaceAvailable)
            .read(n.avgResponseTime, def.avgResponseTime)
            .read(n.volumeID, def.volumeID);
        n.type = static_cast<zarv::data::StorageNode::StorageNodeType>(type);
        // Marks the record as read from a row; updateMetaStorePath tests this to tell a found node
        // from a blank one.
        n.isNodeValid = true;
    }
};

} // namespace Poco::Data
