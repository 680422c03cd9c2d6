#pragma once

// Looking up a header in a recorded list of (name, value) pairs (header only;
// the service doubles and the UI API client share it).

#include <Poco/String.h>

#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

// The value of the first header of that name (case-insensitive), or null.
inline const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::string& name) {
    for (const auto& [key, value] : headers)
        if (Poco::icompare(key, name) == 0)
            return &value;
    return nullptr;
}

// The value of the first header of that name, empty when absent.
inline std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& name) {
    const std::string* value = findHeader(headers, name);
    return value ? *value : std::string();
}

} // namespace zarv::test
