#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SocketAddress.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace zarv::network {

class SessionPool;

// What a command needs to know about the connection of a lent session beyond
// what the HTTP client offers: whether the next request reuses a connection
// that already carried one, and whether the reply has begun.
class ConnectionProbe {
public:
    virtual ~ConnectionProbe() = default;
    // True when the next request will go out on an open kept-alive connection
    // (one the HTTP client will not reopen first).
    virtual bool reusesConnection() const = 0;
    // Blocks until the first reply byte or the end of the connection: true when
    // a reply has begun, false when the connection ended first. Throws the
    // network error when reading fails.
    virtual bool awaitReply() = 0;
    // Reads up to `size` bytes of the reply body, those that came with the
    // header first, then straight from the connection in one call (not the
    // HTTP client's 4 KiB steps); 0 at the end of the connection. Throws the
    // network error. Whoever reads a body so must read all of it, or the
    // connection is not kept.
    virtual int readReply(char* buffer, std::size_t size) = 0;
};

// Handle that lends one session of a SessionPool to one command attempt. All
// copies share one holder; when the last copy ends the session goes back to
// its pool, or is closed when the pool no longer exists.
class PooledClientSession {
public:
    class ClientSessionHolder {
    public:
        ClientSessionHolder(std::shared_ptr<Poco::Net::HTTPClientSession> session, std::weak_ptr<SessionPool> pool);
        ~ClientSessionHolder();
        ClientSessionHolder(const ClientSessionHolder&) = delete;
        ClientSessionHolder& operator=(const ClientSessionHolder&) = delete;

        std::shared_ptr<Poco::Net::HTTPClientSession> session;
        std::weak_ptr<SessionPool> pool;
    };

    PooledClientSession() = default; // invalid
    PooledClientSession(std::shared_ptr<Poco::Net::HTTPClientSession> session, std::weak_ptr<SessionPool> pool);

    bool isValid() const;
    // The plain or TLS session; nullptr for an invalid handle.
    Poco::Net::HTTPClientSession* session() const;
    // The session's connection probe; nullptr for an invalid handle.
    ConnectionProbe* probe() const;
    // Shuts the connection down and closes it; the pool then drops the session.
    void abort() const;

private:
    std::shared_ptr<ClientSessionHolder> holder_;
};

// The kept-alive sessions to the storage service at one address. Idle sessions
// are lent first (oldest first); when none is usable a new one is made. There
// is no upper bound: the pool keeps as many connections as were in flight at once.
class SessionPool : public std::enable_shared_from_this<SessionPool> {
public:
    // context empty: plain HTTP; otherwise TLS with that client context.
    SessionPool(const std::string& host, std::uint16_t port, Poco::Net::Context::Ptr context);
    SessionPool(const Poco::Net::SocketAddress& address, Poco::Net::Context::Ptr context);
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const Poco::Net::SocketAddress& address() const { return address_; }
    bool usesTls() const { return !context_.isNull(); }

    PooledClientSession getSession();
    // Takes a lent session back: kept when its connection is still open and
    // its peer still there, dropped otherwise.
    void returnSession(const std::shared_ptr<Poco::Net::HTTPClientSession>& session);

    // Closes the kept-alive sessions waiting for use: after one was found
    // closed by its peer (the service restarted), the others are too, and a
    // retry must not take one of them.
    void dropIdleSessions();

    // Sessions made since the pool was created; counts every session whose
    // connection the HTTP client opens on first use.
    std::size_t sessionsCreated() const;
    std::size_t idleCount() const;

private:
    std::shared_ptr<Poco::Net::HTTPClientSession> makeSession() const;

    std::string host_;
    std::uint16_t port_;
    // Parsed once: every command checks it before it takes a session.
    Poco::Net::SocketAddress address_;
    Poco::Net::Context::Ptr context_;

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Poco::Net::HTTPClientSession>> idle_;
    std::list<std::shared_ptr<Poco::Net::HTTPClientSession>> inUse_;
    std::size_t created_ = 0;
};

// Keep-alive time-out of every storage-service session: a connection idle for
// this long is reopened by the HTTP client before its next request.
constexpr int kSessionKeepAliveSeconds = 5;

} // namespace zarv::network
