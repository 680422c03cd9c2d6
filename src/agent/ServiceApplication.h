#pragma once

#include <Poco/Util/ServerApplication.h>

#include <string>

namespace zarv {

// The server application with the service options of the command line:
// "registerService", "unregisterService", "displayName", "description" and
// "startup" ("auto", "automatic" or "manual"). On Linux the service is a
// systemd user unit. Registering or unregistering does only that: none of
// the application's start-up runs.
class ServiceApplication : public Poco::Util::ServerApplication {
public:
    ServiceApplication();
    using Poco::Util::ServerApplication::run;

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    int run() override;
    // Runs before the application's start-up when it is to run (not when it
    // only registers or unregisters the service); anything but EXIT_OK ends
    // the process with that code before the start-up.
    virtual int prepareToRun() { return EXIT_OK; }

private:
    enum class Action { Run, Register, Unregister };

    void handleRegisterService(const std::string& name, const std::string& value);
    void handleUnregisterService(const std::string& name, const std::string& value);
    void handleDisplayName(const std::string& name, const std::string& value);
    void handleDescription(const std::string& name, const std::string& value);
    void handleStartup(const std::string& name, const std::string& value);

    int registerService();
    int unregisterService();
    std::string serviceName() const;

    Action action_ = Action::Run;
    std::string displayName_;
    std::string description_;
    bool startAtLogin_ = false;
};

} // namespace zarv
