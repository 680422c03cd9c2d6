#pragma once

#include <string>

namespace zarv {

// What the service-registration options of the command line describe. On
// Linux a service of the user is a systemd user unit.
struct ServiceRegistration {
    std::string serviceName; // the unit is "<serviceName>.service"
    std::string executable;  // absolute path of the program to start
    std::string displayName;
    std::string description;
    bool startAtLogin = false;
};

// The user's systemd unit folder: "<user configuration folder>/systemd/user";
// empty when the configuration folder is unknown.
std::string userUnitFolder();

// The unit file's text. Texts from the command line are written so that they
// cannot add lines or directives to the unit or expand specifiers.
std::string makeUnitText(const ServiceRegistration& registration);

// Writes "<folder>/<serviceName>.service" and, for a start at login, the link
// "default.target.wants/<serviceName>.service" to it (which enabling does);
// without it an earlier link is removed. Throws Poco::Exception on failure.
void writeUserUnit(const std::string& folder, const ServiceRegistration& registration);

// Removes the unit file and its link. False when there was no unit.
bool removeUserUnit(const std::string& folder, const std::string& serviceName);

} // namespace zarv
