#pragma once

#include <Poco/Net/StreamSocket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv::ui_api {

// Lets a connection in only when the kernel says the client's socket belongs
// to this process's effective uid; runs before any byte is read or a TLS
// handshake begins. Other connections, and those whose owner is unknown (the
// client closed its socket already, or no such socket), are closed without a
// reply and logged. Netlink answers on the caller's thread at once; the few
// connections it gives no answer for wait for a thread of their own, which
// reads /proc/net/tcp once for all of them waiting, so a slow lookup never
// holds up the next accept.
class OwnUserConnectionFilter {
public:
    using Admit = std::function<void(const Poco::Net::StreamSocket&)>;

    explicit OwnUserConnectionFilter(Admit admit);
    ~OwnUserConnectionFilter();
    OwnUserConnectionFilter(const OwnUserConnectionFilter&) = delete;
    OwnUserConnectionFilter& operator=(const OwnUserConnectionFilter&) = delete;

    // Admits the connection, refuses it, or leaves it to the table's thread.
    void check(const Poco::Net::StreamSocket& socket);
    // Drops the connections still waiting for the table.
    void stop();

private:
    void readTables();

    Admit admit_;
    std::mutex mutex_;
    std::condition_variable waiting_;
    std::vector<Poco::Net::StreamSocket> undecided_;
    bool stopped_ = false;
    std::thread thread_;
};

} // namespace zarv::ui_api
