#pragma once

#include "platform/FileSnapshot.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace zarv::network::backup {

// The storage service's published port ("portNumber" of the machine hive),
// read again only when the hive file is another than at the last read: a
// stat a request instead of two parses of the hive. The hive is replaced
// whole on every write, so any write shows as another inode, size or time
// (a hive written less than a second ago is read every time).
class StoragePortReader {
public:
    // False when the port cannot be read (nothing is kept then).
    bool read(std::uint16_t& port);

private:
    struct HiveFile {
        std::string path;
        FileSnapshot snapshot;
    };
    static bool look(HiveFile& file);

    std::mutex lock_;
    bool known_ = false;
    HiveFile seen_;
    std::uint16_t port_ = 0;
};

} // namespace zarv::network::backup
