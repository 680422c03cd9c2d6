#pragma once

// Many small new files of a plan for a backup job (header only).

#include "BackupCatalogSeeder.h"
#include "FileTreeBuilder.h"
#include "utils/Identifiers.h"

#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zarv::test {

// `count` files of `bytes` bytes each (contents all different) below
// tree/folder, 100 to a subfolder, last written 100 s ago (so a stored
// version clears their change marks), with their changed rows in the plan,
// whose GUIDs ascend in the order the rows are written, as a scan batch
// hands them out (random when not `ascendingIds`). Their paths.
inline std::vector<std::string> addSmallFiles(BackupCatalogSeeder& seed, const FileTreeBuilder& tree,
                                              const std::string& plan, const std::string& folder, int count,
                                              std::size_t bytes, bool ascendingIds = true) {
    std::vector<std::string> paths;
    const std::time_t written = std::time(nullptr) - 100;
    const timespec times[2] = {{written, 0}, {written, 0}};
    AscendingUuidBlock ids(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string content = folder + "/" + std::to_string(i) + " ";
        content.resize(bytes, 'x');
        const std::string path = tree.file(folder + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i), content);
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            throw std::runtime_error("utimensat " + path);
        seed.addFile(plan, path, ascendingIds ? ids.next() : createRandomUuidString());
        paths.push_back(path);
    }
    return paths;
}

} // namespace zarv::test
