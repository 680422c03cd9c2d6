#pragma once

#include <memory>
#include <string>

// Events known by a name inside this process (an eventfd each), so that one
// part of the agent can wake a wait of another by name alone. Nothing outside
// the process can reach them.
namespace zarv::platform {

class NamedEvent {
public:
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the event of that name, not signalled, or opens the one that exists.
    static std::shared_ptr<NamedEvent> create(const std::string& name);
    // The event of that name while someone holds it; empty otherwise.
    static std::shared_ptr<NamedEvent> open(const std::string& name);

    // Manual reset: it stays signalled until reset.
    void set();
    void reset();
    // Readable (for poll) while signalled.
    int descriptor() const { return descriptor_; }

private:
    explicit NamedEvent(int descriptor);
    int descriptor_;
};

} // namespace zarv::platform
