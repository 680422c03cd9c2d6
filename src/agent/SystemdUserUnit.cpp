/*
 * Registers a program as a systemd user service purely through files, without talking to systemd.
 * The registration becomes a unit text, which is written under a temporary name and renamed into
 * place; a link in the wants folder then stands for the start at login. Writing and removal build
 * their paths with the same helpers, so they meet the same files only when given the same folder
 * and service name.
 */
#include "agent/SystemdUserUnit.h"

#include "platform/KnownFolders.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace zarv {

namespace {

// Must match the WantedBy line in makeUnitText, since systemd looks for the target's links here.
const char* const kWantsFolder = "default.target.wants";

// One line of text: control characters become blanks, '%' (the specifier
// prefix) is doubled.
std::string unitLineText(const std::string& text) {
    std::string result;
    for (char c : text) {
        // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from turning
        // into blanks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            result += ' ';
        else if (c == '%')
            result += "%%";
        else
            result += c;
    }
    return result;
}

// A command-line word in double quotes, so that blanks stay inside it.
std::string quotedCommandWord(const std::string& word) {
    std::string result = "\"";
    for (char c : word) {
        // The word a"b comes out as "a\"b", so an inner quote does not end the word.
        if (c == '"' || c == '\\')
            result += '\\';
        if (c == '$')
            result += '$';
        result += c;
    }
    return unitLineText(result + "\"");
}

std::string unitFileName(const std::string& serviceName) {
    return serviceName + ".service";
}

std::string joined(const std::string& folder, const std::string& name) {
    Poco::Path path = Poco::Path::forDirectory(folder);
    path.setFileName(name);
    return path.toString();
}

// Removes a file or a link; an absent one is fine.
bool removeIfPresent(const std::string& path) {
    // unlink takes a link itself, not its target, so dropping the start at login leaves the unit
    // in place.
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno != ENOENT)
        throw Poco::FileException("cannot remove " + path, std::strerror(errno));
    return false;
}

} // namespace

std::string userUnitFolder() {
    const std::string config = platform::userConfigFolder();
    if (config.empty())
        return {};
    return config + "/systemd/user";
}

std::string makeUnitText(const ServiceRegistration& registration) {
    std::string description = registration.description;
    if (description.empty())
        description = registration.displayName;
    if (description.empty())
        description = registration.serviceName;

    std::ostringstream text;
    text << "[Unit]\n"
         << "Description=" << unitLineText(description) << "\n"
         << "\n"
         << "[Service]\n"
         << "Type=simple\n"
         << "ExecStart=" << quotedCommandWord(registration.executable) << "\n"
         << "\n"
         << "[Install]\n"
         << "WantedBy=default.target\n";
    return text.str();
}

void writeUserUnit(const std::string& folder, const ServiceRegistration& registration) {
    if (folder.empty())
        throw Poco::FileException("no folder for systemd user units");
    Poco::File(folder).createDirectories();

    const std::string unitPath = joined(folder, unitFileName(registration.serviceName));
    const std::string temporaryPath = unitPath + ".new";
    {
        Poco::FileOutputStream out(temporaryPath);
        out << makeUnitText(registration);
        // Closing flushes the buffer, so a full disk shows in good() before the earlier unit is
        // replaced.
        out.close();
        if (!out.good())
            throw Poco::WriteFileException(temporaryPath);
    }
    Poco::File(temporaryPath).renameTo(unitPath);

    const std::string wantsFolder = joined(folder, kWantsFolder);
    const std::string linkPath = joined(wantsFolder, unitFileName(registration.serviceName));
    // symlink fails on an existing name, so an earlier link goes first; for a manual start this is
    // the whole step.
    removeIfPresent(linkPath);
    if (registration.startAtLogin) {
        Poco::File(wantsFolder).createDirectories();
        if (::symlink(unitPath.c_str(), linkPath.c_str()) != 0)
            throw Poco::FileException("cannot link " + linkPath, std::strerror(errno));
    }
}

bool removeUserUnit(const std::string& folder, const std::string& serviceName) {
    if (folder.empty())
        return false;
    // The link goes first, so a failed removal does not leave a link without its unit. Only the
    // unit file decides the result.
    removeIfPresent(joined(joined(folder, kWantsFolder), unitFileName(serviceName)));
    return removeIfPresent(joined(folder, unitFileName(serviceName)));
}

} // namespace zarv
