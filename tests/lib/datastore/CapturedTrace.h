/*
 * Takes the place of the channel of the logger named TraceLogger and keeps each message's text in
 * memory, so that a test can search for lines by whole text or by prefix. install() has to run
 * before the code whose messages are wanted. One mutex guards the list, as messages may arrive on
 * other threads while a test reads.
 */
#pragma once

// Captures the trace log's messages for the catalog tests.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

// Every message of the trace log while the object lives.
class CapturedTrace : public Poco::Channel {
public:
    static Poco::AutoPtr<CapturedTrace> install()
    {
        Poco::AutoPtr<CapturedTrace> capture(new CapturedTrace);
        Poco::Logger& logger = Poco::Logger::get("TraceLogger");
        // The logger holds a reference of its own, so the channel stays attached after the
        // returned pointer is gone.
        logger.setChannel(capture);
        logger.setLevel(Poco::Message::PRIO_TRACE);
        return capture;
    }

    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message.getText());
    }

    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    bool contains(const std::string& message) const
    {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    // The messages that begin with `prefix`.
    std::vector<std::string> startingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& message : messages()) {
            // compare() stops at the message's end, so a message shorter than the prefix is no
            // match.
            if (message.compare(0, prefix.size(), prefix) == 0)
                found.push_back(message);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

} // namespace zarv::test
