/*
 * Turns the command line into one of three actions and carries it out: writing the service's unit,
 * removing it, or running the server. While the base class processes the arguments, the option
 * callbacks only record the action and its settings in members. run() is entered afterwards and
 * acts on them, so the options may come in any order, except that the later of the two action
 * options wins. The constructor blocks the termination signals, and run() lifts that block for the
 * two registration actions alone.
 */
#include "agent/ServiceApplication.h"

#include "agent/SystemdUserUnit.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionSet.h>

#include <csignal>
#include <iostream>
#include <pthread.h>

namespace zarv {

namespace {

// The termination request is taken by sigwait on the main thread. Blocking
// the signals when the application object is made, before any of its
// subsystems or threads exist, makes every later thread inherit the mask, so
// none of them can take the signal instead, and a request that arrives during
// the start-up waits for the sigwait instead of killing the process.
void setTerminationSignalsBlocked(bool blocked) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGTERM);
    // The mask is the calling thread's own, and signals outside these three keep their state.
    // Unblocking delivers a request that is already pending, which by default ends the process.
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

} // namespace

ServiceApplication::ServiceApplication() {
    setTerminationSignalsBlocked(true);
}

void ServiceApplication::defineOptions(Poco::Util::OptionSet& options) {
    // Keeps the options of the base class, such as the daemon and pid file ones on Unix.
    ServerApplication::defineOptions(options);

    using Handler = void (ServiceApplication::*)(const std::string&, const std::string&);
    const auto add = [&](const char* name, const char* description, const char* argument, Handler handler) {
        // With an empty short name the option has its long form only.
        Poco::Util::Option option(name, "", description);
        option.required(false).repeatable(false).callback(Poco::Util::OptionCallback<ServiceApplication>(this, handler));
        // Null makes a plain flag; a name makes the value mandatory.
        if (argument)
            option.argument(argument);
        options.addOption(option);
    };
    add("registerService", "Register the application as a service.", nullptr,
        &ServiceApplication::handleRegisterService);
    add("unregisterService", "Unregister the application as a service.", nullptr,
        &ServiceApplication::handleUnregisterService);
    add("displayName", "Specify a display name for the service.", "name", &ServiceApplication::handleDisplayName);
    add("description", "Specify a description for the service.", "text", &ServiceApplication::handleDescription);
    add("startup", "Specify the startup mode for the service.", "automatic|manual",
        &ServiceApplication::handleStartup);
}

int ServiceApplication::run() {
    if (action_ != Action::Run)
        setTerminationSignalsBlocked(false); // a one-shot command stays interruptible
    switch (action_) {
    case Action::Register:
        return registerService();
    case Action::Unregister:
        return unregisterService();
    case Action::Run:
        break;
    }
    // The signals are still blocked here, so a request that arrives during the preparation stays
    // pending.
    if (const int rc = prepareToRun(); rc != EXIT_OK)
        return rc;
    // The base version initialises the subsystems, calls main() and then uninitialises them.
    return ServerApplication::run();
}

void ServiceApplication::handleRegisterService(const std::string&, const std::string&) {
    action_ = Action::Register;
}

void ServiceApplication::handleUnregisterService(const std::string&, const std::string&) {
    action_ = Action::Unregister;
}

void ServiceApplication::handleDisplayName(const std::string&, const std::string& value) {
    displayName_ = value;
}

void ServiceApplication::handleDescription(const std::string&, const std::string& value) {
    description_ = value;
}

void ServiceApplication::handleStartup(const std::string&, const std::string& value) {
    // Case does not count, so "Manual" is accepted. Any other word throws while the options are
    // processed, before run() can write a unit; without the option the start stays manual.
    if (Poco::icompare(value, std::string("auto")) == 0 || Poco::icompare(value, std::string("automatic")) == 0)
        startAtLogin_ = true;
    else if (Poco::icompare(value, std::string("manual")) == 0)
        startAtLogin_ = false;
    else
        throw Poco::InvalidArgumentException("argument to startup option must be 'auto[matic]' or 'manual'");
}

std::string ServiceApplication::serviceName() const {
    // Poco sets this to the executable's file name without its extension: "agent" for
    // /opt/agent.bin. Registration and removal both rely on it, so a program renamed in between
    // looks for a different unit.
    return config().getString("application.baseName");
}

int ServiceApplication::registerService() {
    ServiceRegistration registration;
    registration.serviceName = serviceName();
    registration.executable = config().getString("application.path");
    registration.displayName = displayName_;
    registration.description = description_;
    registration.startAtLogin = startAtLogin_;
    const std::string folder = userUnitFolder();
    try {
        // An empty folder, from an unknown configuration folder, throws here and ends in
        // EXIT_CANTCREAT.
        writeUserUnit(folder, registration);
    } catch (const Poco::Exception& exception) {
        std::cerr << "Failed to register the service: " << exception.displayText() << std::endl;
        return EXIT_CANTCREAT;
    }
    std::cout << "The service " << registration.serviceName << " has been registered in " << folder
              << "; run \"systemctl --user daemon-reload\" to load it now." << std::endl;
    return EXIT_OK;
}

int ServiceApplication::unregisterService() {
    try {
        // An absent unit still ends in EXIT_OK, and so does an unknown folder, for which the call
        // returns false.
        if (!removeUserUnit(userUnitFolder(), serviceName()))
            std::cout << "The service " << serviceName() << " is not registered." << std::endl;
        else
            std::cout << "The service " << serviceName() << " has been unregistered." << std::endl;
    } catch (const Poco::Exception& exception) {
        std::cerr << "Failed to unregister the service: " << exception.displayText() << std::endl;
        return EXIT_CANTCREAT;
    }
    return EXIT_OK;
}

} // namespace zarv
