#pragma once

#include <string>

namespace zarv::vrfm {

// The text after the last '.' of a name; empty when it holds none.
std::string extensionOf(const std::string& name);

// The path ending in '/', as folder rows and walks name folders.
std::string withTrailingSeparator(std::string path);

// Equal but for the case of ASCII letters.
bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b);

// Replaces every %NAME% whose NAME is set in the agent's environment by its
// value; any other text, an unset name included, stays as it is.
std::string expandEnvironmentVariables(const std::string& text);

} // namespace zarv::vrfm
