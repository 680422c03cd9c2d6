/*
 * Puts a collecting channel on the Poco logger and answers questions about the lines it gathered.
 * Logging threads append under the channel's mutex. The queries work on a copy taken by lines(),
 * so no lock is held while they search, and two queries in a row can differ while other threads
 * still log.
 */
#include "TraceCapture.h"

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <mutex>

namespace zarv::test {

namespace {

Poco::Logger& traceLogger()
{
    return Poco::Logger::get("TraceLogger");
}

} // namespace

class TraceCapture::Channel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps the bare text; the priority and source of the message are dropped.
        lines_.push_back(message.getText());
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TraceCapture::TraceCapture() : channel_(new Channel)
{
    attach();
}

TraceCapture::~TraceCapture()
{
    Poco::Logger& logger = traceLogger();
    if (logger.getChannel().get() == channel_.get())
        logger.setChannel(nullptr);
}

void TraceCapture::attach()
{
    channel_->clear();
    Poco::Logger& logger = traceLogger();
    // The logger takes its own reference, so the channel is shared with channel_ from here on.
    logger.setChannel(channel_.cast<Poco::Channel>());
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

std::vector<std::string> TraceCapture::lines() const
{
    return channel_->lines();
}

std::vector<std::string> TraceCapture::linesStartingWith(const std::string& prefix) const
{
    std::vector<std::string> found;
    // rfind from position 0 can match only at the start: "ab" finds "abc" but not "cab", and an
    // empty prefix finds every line.
    for (const std::string& line : lines())
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

std::size_t TraceCapture::countStartingWith(const std::string& prefix) const
{
    return linesStartingWith(prefix).size();
}

bool TraceCapture::hasLine(const std::string& line) const
{
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool TraceCapture::contains(const std::string& text) const
{
    return count(text) > 0;
}

// Counts lines, not occurrences: "x x" adds one for "x".
std::size_t TraceCapture::count(const std::string& text) const
{
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

} // namespace zarv::test
