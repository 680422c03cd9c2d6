#pragma once

// Writes the file-type definitions file of the redirected all-users data
// folder and captures the trace log's messages.

#include "datastore/FileTypeStore.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <fstream>
#include <mutex>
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

// Every message of the trace log while the object lives.
class CapturedTrace : public Poco::Channel {
public:
    static Poco::AutoPtr<CapturedTrace> install()
    {
        Poco::AutoPtr<CapturedTrace> capture(new CapturedTrace);
        Poco::Logger& logger = Poco::Logger::get("TraceLogger");
        logger.setChannel(capture);
        logger.setLevel(Poco::Message::PRIO_TRACE);
        return capture;
    }

    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message.getText());
    }

    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    bool contains(const std::string& message)
    {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    // The messages that begin with `prefix`.
    std::vector<std::string> startingWith(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& message : messages()) {
            if (message.compare(0, prefix.size(), prefix) == 0)
                found.push_back(message);
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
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
