/*
 * Spreads the connections over the pollers, which share one count, so the limit holds for all of
 * them together.
 */
#include "ui_api/HeadWaiter.h"

namespace zarv::ui_api {

HeadWaiter::HeadWaiter(Ready ready, Clock::duration afterFirstBytes) {
    for (auto& poller : pollers_)
        poller = std::make_unique<HeadPoller>(ready, afterFirstBytes, waiting_, kMaxWaiting);
}

void HeadWaiter::wait(const Poco::Net::StreamSocket& socket, Clock::time_point deadline) {
    // The descriptor number picks the poller: with four, descriptor 10 goes to poller 2.
    pollers_[static_cast<std::size_t>(socket.impl()->sockfd()) % kPollers]->wait(socket, deadline);
}

void HeadWaiter::stop() {
    for (auto& poller : pollers_)
        poller->stop();
}

} // namespace zarv::ui_api
