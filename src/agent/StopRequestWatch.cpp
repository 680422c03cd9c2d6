/*
 * A helper thread waits for a stop signal in slices of 50 ms until one arrives or the watch is
 * destroyed.
 */
#include "agent/StopRequestWatch.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace zarv {

namespace {

// How often the watch looks whether it is to end.
constexpr long kPollNanoseconds = 50 * 1000 * 1000;

} // namespace

// thread_ is declared last, so the members its function uses are initialised before it starts.
StopRequestWatch::StopRequestWatch(platform::SocketInterrupter& interrupter)
    : interrupter_(interrupter), thread_([this] { watch(); }) {}

StopRequestWatch::~StopRequestWatch() {
    ending_ = true;
    thread_.join();
    // After the join, request_ can be read without a lock.
    if (request_ != 0)
        ::kill(::getpid(), request_);
}

void StopRequestWatch::watch() {
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGQUIT);
    sigaddset(&requests, SIGTERM);
    const timespec poll{0, kPollNanoseconds};
    while (!ending_) {
        const int signal = ::sigtimedwait(&requests, nullptr, &poll);
        if (signal > 0) {
            request_ = signal;
            interrupter_.interrupt();
            return;
        }
    }
}

} // namespace zarv
