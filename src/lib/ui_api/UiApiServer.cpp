/*
 * Takes connections from a listening socket through a chain: the accepting thread hands each to
 * owners_, which passes it to heads_, which queues it in dispatcher_ for a pool thread. An eventfd
 * wakes the accepting thread from its endless poll when stop() is called.
 */
#include "ui_api/UiApiServer.h"

#include "ui_api/UiApiConnection.h"
#include "utils/Logging.h"

#include <Poco/Net/StreamSocket.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zarv::ui_api {

namespace {

// A failed accept (no descriptor left, say) is tried again after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{50};

} // namespace

// The callback given to heads_ uses dispatcher_, which is built after it; it has no connection to
// run for until start() lets one in.
UiApiServer::UiApiServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                         const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params)
    : socket_(socket), deadlines_(std::make_shared<ConnectionDeadlines>()),
      heads_(std::make_shared<HeadWaiter>(
          [this](const Poco::Net::StreamSocket& whole) { dispatcher_->enqueue(whole); }, ClientDeadlines::kHead)),
      dispatcher_(new Poco::Net::TCPServerDispatcher(
          new UiApiConnectionFactory(ConnectionServices{params, std::move(handlers), deadlines_, heads_}), pool,
          params)),
      owners_([this](const Poco::Net::StreamSocket& own) {
          heads_->wait(own, HeadWaiter::Clock::now() + ClientDeadlines::kHead);
      }),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UiApiServer::~UiApiServer() {
    stop();
    // Reference-counted by the library, so released, not deleted.
    dispatcher_->release();
    ::close(wake_);
}

void UiApiServer::start() {
    acceptor_ = std::thread([this] { acceptConnections(); });
}

void UiApiServer::stop() {
    if (stopped_.exchange(true))
        return;
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one));
    // Joined first, so that no new connection is accepted; the stages then stop in the order in
    // which connections pass through them. The thread is not joinable if start() was never called.
    if (acceptor_.joinable())
        acceptor_.join();
    owners_.stop();
    heads_->stop();
    dispatcher_->stop();
    deadlines_->cutAll();
}

void UiApiServer::acceptConnections() {
    pollfd watched[2] = {{socket_.impl()->sockfd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopped_) {
        // A wake-up makes the loop test stopped_ again, which stop() sets before it writes.
        if (::poll(watched, 2, -1) <= 0 || !(watched[0].revents & POLLIN))
            continue;
        try {
            Poco::Net::StreamSocket accepted = socket_.acceptConnection();
            accepted.setNoDelay(true);
            owners_.check(accepted);
        } catch (const Poco::Exception& fault) {
            logTrace("UI API accept failed - " + fault.displayText());
            std::this_thread::sleep_for(kAcceptRetry);
        }
    }
}

} // namespace zarv::ui_api
