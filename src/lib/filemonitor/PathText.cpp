/*
 * Small text helpers for names and paths. They keep no state between calls and look only at the
 * text given, except for the expansion, which also reads the process environment.
 */
#include "filemonitor/PathText.h"

#include "utils/Folders.h"

#include <Poco/String.h>

#include <cstdlib>

namespace zarv::vrfm {

std::string extensionOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // "a.tar.gz" gives "gz", ".profile" gives "profile", and "name." gives an empty text, just
    // like a name without a dot.
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string withTrailingSeparator(std::string path) {
    ensureTrailingBackslash(path);
    return path;
}

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && Poco::icompare(a, b) == 0;
}

std::string expandEnvironmentVariables(const std::string& text) {
    std::string expanded;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t open = text.find('%', position);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            expanded.append(text, position, std::string::npos);
            break;
        }
        expanded.append(text, position, open - position);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            expanded += value;
            // Continues after the inserted value, so a '%' inside it is not expanded again.
            position = close + 1;
        } else {
            // Not a variable: keep the first '%' and look for a name from the second.
            expanded.append(text, open, close - open);
            // With B unset, "%B%HOME%" keeps "%B", and the second '%' then opens HOME.
            position = close;
        }
    }
    return expanded;
}

} // namespace zarv::vrfm
