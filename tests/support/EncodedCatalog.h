#pragma once

// A plain catalog file encoded as the catalog chunk a machine stores in the
// pool (header only: the test links the user-management library).

#include "usermgmt/MetaChunkCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace zarv::test {

struct EncodedCatalog {
    std::string bytes;
    std::string signature;
    std::int32_t size = 0;
};

// The plain catalog file at plainPath as version 1 of the chunk.
inline EncodedCatalog encodeCatalog(MetaChunkCodec& codec, const std::string& plainPath) {
    std::ifstream plain(plainPath, std::ios::binary);
    std::ostringstream encoded;
    EncodedCatalog result;
    EXPECT_TRUE(codec.encode(plain, 1, result.signature, encoded, result.size)) << codec.lastError();
    result.bytes = encoded.str();
    return result;
}

} // namespace zarv::test
