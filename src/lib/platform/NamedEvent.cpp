/*
 * Keeps a process-wide table of named eventfds, where create finds or makes an event and open only
 * finds one. The table holds weak pointers, so an event closes with its last owner and its name
 * can then be created afresh.
 */
#include "platform/NamedEvent.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zarv::platform {

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<NamedEvent>>& registry() {
    static std::map<std::string, std::weak_ptr<NamedEvent>> events;
    return events;
}

} // namespace

NamedEvent::NamedEvent(int descriptor) : descriptor_(descriptor) {}

NamedEvent::~NamedEvent() { ::close(descriptor_); }

std::shared_ptr<NamedEvent> NamedEvent::create(const std::string& name) {
    // Held across lookup and store, so two threads cannot make separate events for one name.
    std::lock_guard<std::mutex> lock(registryMutex());
    // A new name gets an empty entry here, which locks to null just as an expired one does.
    if (auto existing = registry()[name].lock())
        return existing;
    const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    std::shared_ptr<NamedEvent> event(new NamedEvent(descriptor));
    registry()[name] = event;
    return event;
}

std::shared_ptr<NamedEvent> NamedEvent::open(const std::string& name) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto found = registry().find(name);
    return found == registry().end() ? nullptr : found->second.lock();
}

void NamedEvent::set() {
    const std::uint64_t one = 1;
    // A full counter (never reached) only means it is signalled already.
    [[maybe_unused]] ssize_t written = ::write(descriptor_, &one, sizeof one);
}

void NamedEvent::reset() {
    std::uint64_t value = 0;
    // Clears the whole count: one reset undoes three sets.
    [[maybe_unused]] ssize_t read = ::read(descriptor_, &value, sizeof value);
}

} // namespace zarv::platform
