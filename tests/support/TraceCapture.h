#pragma once

// Captures the lines written to the trace log ("TraceLogger") so that tests
// can look for them. Safe to log into from several threads.

#include <Poco/AutoPtr.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zarv::test {

class TraceCapture {
public:
    // Attaches to the trace log at trace priority.
    TraceCapture();
    // Detaches, unless another channel has replaced this one meanwhile.
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Attaches again and forgets the lines captured so far: a Poco
    // application replaces the channels of every logger when it is made.
    void attach();

    std::vector<std::string> lines() const;
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    std::size_t countStartingWith(const std::string& prefix) const;
    // Whether a line is exactly `line`.
    bool hasLine(const std::string& line) const;
    // Whether some line contains `text`.
    bool contains(const std::string& text) const;
    // How many lines contain `text`.
    std::size_t count(const std::string& text) const;

private:
    class Channel;
    Poco::AutoPtr<Channel> channel_;
};

} // namespace zarv::test
