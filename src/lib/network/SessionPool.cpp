/*
 * Lends kept-alive HTTP or TLS sessions to callers and takes them back when the last copy of the
 * handle ends. getSession moves a session from idle_ to inUse_, or makes one; the holder's
 * destructor calls returnSession, which puts it back into idle_ if its connection is still usable.
 * The handle refers to the pool weakly, so a lent session does not keep the pool alive. One mutex
 * guards both lists and the creation counter.
 */
#include "network/SessionPool.h"

#include "utils/Logging.h"
#include "utils/TlsClientContext.h"

#include <Poco/Net/HTTPSClientSession.h>

#include <algorithm>
#include <cstdio>

namespace zarv::network {

namespace {

// Adds the probe to either kind of session by deriving from it, which gives access to the
// protected peek, read and mustReconnect of the HTTP client.
template <class Base>
class ProbedSession : public Base, public ConnectionProbe {
public:
    using Base::Base;

    bool reusesConnection() const override { return this->connected() && !this->mustReconnect(); }

    // Peeking leaves the byte in place, so the reply header can still be parsed from its start.
    bool awaitReply() override { return this->peek() != std::char_traits<char>::eof(); }

    int readReply(char* buffer, std::size_t size) override {
        return this->read(buffer, static_cast<std::streamsize>(size));
    }
};

using PlainSession = ProbedSession<Poco::Net::HTTPClientSession>;
using SecureSession = ProbedSession<Poco::Net::HTTPSClientSession>;

// A peer that has gone fails here; the local end needs no look.
bool peerStillThere(Poco::Net::HTTPClientSession& session) {
    try {
        session.socket().peerAddress();
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
        char identity[32];
        std::snprintf(identity, sizeof identity, "%p", static_cast<const void*>(&session));
        logTrace(std::string("Returning connection failed - ") + identity);
        return false;
    }
}

} // namespace

PooledClientSession::ClientSessionHolder::ClientSessionHolder(std::shared_ptr<Poco::Net::HTTPClientSession> session,
                                                              std::weak_ptr<SessionPool> pool)
    : session(std::move(session)), pool(std::move(pool)) {}

PooledClientSession::ClientSessionHolder::~ClientSessionHolder() {
    if (session) {
        // The locked pointer keeps the pool alive until returnSession is done, even if its other
        // owners let go meanwhile.
        if (std::shared_ptr<SessionPool> owner = pool.lock())
            owner->returnSession(session);
    }
    session.reset();
    pool.reset();
}

PooledClientSession::PooledClientSession(std::shared_ptr<Poco::Net::HTTPClientSession> session,
                                         std::weak_ptr<SessionPool> pool)
    : holder_(std::make_shared<ClientSessionHolder>(std::move(session), std::move(pool))) {}

bool PooledClientSession::isValid() const {
    return holder_ && holder_->session;
}

Poco::Net::HTTPClientSession* PooledClientSession::session() const {
    return isValid() ? holder_->session.get() : nullptr;
}

ConnectionProbe* PooledClientSession::probe() const {
    // The cast finds the probe in sessions built by makeSession; a handle made around another kind
    // of session gets nullptr.
    return isValid() ? dynamic_cast<ConnectionProbe*>(holder_->session.get()) : nullptr;
}

// Acts on the shared holder, so every copy of the handle sees the closed connection. The session
// itself still goes through returnSession later, which finds it unconnected and does not keep it.
void PooledClientSession::abort() const {
    if (!isValid() || !holder_->session->connected())
        return;
    try {
        holder_->session->abort();
    } catch (const Poco::Exception&) {
        // The peer is gone already, so shutting down failed; close all the same.
        try {
            holder_->session->socket().close();
        } catch (const Poco::Exception&) {
        }
    }
}

SessionPool::SessionPool(const std::string& host, std::uint16_t port, Poco::Net::Context::Ptr context)
    : host_(host), port_(port), address_(host, port), context_(std::move(context)) {
    // A write to a connection closed by the peer can raise SIGPIPE, which by default ends the
    // process, so this comes before any session is made.
    ignoreBrokenPipeSignal();
}

SessionPool::SessionPool(const Poco::Net::SocketAddress& address, Poco::Net::Context::Ptr context)
    : SessionPool(address.host().toString(), address.port(), std::move(context)) {}

SessionPool::~SessionPool() = default;

// The context decides the type: with one, a TLS session for host and port; without, a plain
// session for the address already parsed.
std::shared_ptr<Poco::Net::HTTPClientSession> SessionPool::makeSession() const {
    std::shared_ptr<Poco::Net::HTTPClientSession> session;
    if (usesTls())
        session = std::make_shared<SecureSession>(host_, port_, context_);
    else
        session = std::make_shared<PlainSession>(address());
    session->setKeepAlive(true);
    session->setKeepAliveTimeout(Poco::Timespan(kSessionKeepAliveSeconds, 0));
    return session;
}

PooledClientSession SessionPool::getSession() {
    std::shared_ptr<Poco::Net::HTTPClientSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unconnected sessions are discarded on the way. With A closed and B and C open, A is
        // dropped, B is lent and C stays idle.
        while (!idle_.empty() && !session) {
            std::shared_ptr<Poco::Net::HTTPClientSession> candidate = idle_.front();
            idle_.pop_front();
            if (candidate->connected())
                session = candidate;
        }
        if (!session) {
            session = makeSession();
            ++created_;
        }
        inUse_.push_back(session);
    }
    // The pool must be owned by a shared_ptr. Otherwise this weak pointer is empty and the session
    // is never handed back.
    return PooledClientSession(session, weak_from_this());
}

void SessionPool::dropIdleSessions() {
    // Declared outside the locked block, so the sessions are released after the mutex is free and
    // other threads need not wait for connections to close. Lent sessions are not touched.
    std::list<std::shared_ptr<Poco::Net::HTTPClientSession>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(idle_);
    }
}

void SessionPool::returnSession(const std::shared_ptr<Poco::Net::HTTPClientSession>& session) {
    // Looked at before the lock: the senders return sessions all the time.
    const bool usable = session->connected() && peerStillThere(*session);
    std::lock_guard<std::mutex> lock(mutex_);
    auto lent = std::find(inUse_.begin(), inUse_.end(), session);
    // Taken off the lent list whether usable or not. The caller's reference keeps an unusable
    // session alive past this point, so it is not destroyed under the lock.
    if (lent != inUse_.end())
        inUse_.erase(lent);
    if (usable)
        idle_.push_back(session);
}

// Counts sessions made, not sessions open: the number does not fall when one is dropped.
std::size_t SessionPool::sessionsCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

// A snapshot; other threads may borrow or return sessions as soon as the lock is released.
std::size_t SessionPool::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

} // namespace zarv::network
