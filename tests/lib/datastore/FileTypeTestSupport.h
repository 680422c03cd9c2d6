#pragma once

// Writes the file-type definitions file of the redirected all-users data
// folder and captures the trace log's messages.

#include "TraceCapture.h"
#include "datastore/FileTypeStore.h"

#include <Poco/File.h>

#include <fstream>
#include <string>
#include <vector>

namespace zarv::test {

// The definitions file for the lifetime of the object.
class FileTypesConfig {
public:
    explicit FileTypesConfig(const std::string& text) : path_(zarv::data::getFileTypesConfigPath())
    {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    ~FileTypesConfig() { Poco::File(path_).remove(); }
    FileTypesConfig(const FileTypesConfig&) = delete;
    FileTypesConfig& operator=(const FileTypesConfig&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The types as "name|replicationDelta|policy|params|extensions", in table order.
inline std::vector<std::string> describeFileTypes(zarv::data::FileTypeStore& store)
{
    std::vector<zarv::data::FileType> types;
    if (!store.getFileTypes(types))
        return {"<read failed: " + store.getLastError() + ">"};
    std::vector<std::string> described;
    for (const zarv::data::FileType& t : types) {
        described.push_back(t.name + "|" + std::to_string(t.replicationDelta) + "|" +
                            std::to_string(t.defaultVersionPolicyType) + "|" + t.defaultVersionPolicyParams + "|" +
                            t.extensions);
    }
    return described;
}

} // namespace zarv::test
