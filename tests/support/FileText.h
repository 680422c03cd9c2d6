/*
 * Reads and writes whole files byte for byte; a file that cannot be opened reads as empty, and
 * writing replaces earlier content.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace zarv::test {

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeWholeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace zarv::test
