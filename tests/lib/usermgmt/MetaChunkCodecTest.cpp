/*
 * Checks the codec that turns a byte stream into an encrypted chunk and back, with the pool key
 * served by a storage-service double. The fixture registers one pool under a fixed key; the tests
 * run codecs through encodeWith and decodeWith and compare bytes, signature, size and error text.
 * Because key and DHT ID are fixed, expected chunks can be written down as constants. The two
 * suites at the end need no fixture or service: they cover parsing a signature and the limit on a
 * chunk's size.
 */
#include "../network/NetworkTestSupport.h"

#include "usermgmt/MetaChunkCodec.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <boost/lexical_cast.hpp>
#include <zlib.h>

#include <sstream>

namespace zarv::test {
namespace {

// Forty hex digits, so 20 bytes; the hand-built cipher further down takes the first 16 of them as
// its IV.
const std::string kDhtID = "000102030405060708090a0b0c0d0e0f10111213";

// Bytes 0 to 31: 32 bytes is the key length of aes-256, and the known answers hold only for this
// key.
std::vector<unsigned char> sequenceKey() {
    std::vector<unsigned char> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i);
    return key;
}

// Nothing is hashed here: digestToHex only prints the bytes it is given, two digits each, so a
// 16-byte chunk gives 32 digits.
std::string hexOf(const std::string& bytes) {
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(bytes.begin(), bytes.end()));
}

struct Encoded {
    std::string bytes;
    std::string signature;
    // Starts at -1 so that an encode that never sets the size cannot pass for one that set it to
    // 0.
    std::int32_t size = -1;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller still gets whatever was written.
Encoded encodeWith(MetaChunkCodec& codec, const std::string& plain, std::int32_t version = 1) {
    std::istringstream in(plain);
    std::ostringstream out;
    Encoded result;
    EXPECT_TRUE(codec.encode(in, version, result.signature, out, result.size)) << codec.lastError();
    result.bytes = out.str();
    return result;
}

// Leaves judging the result to the caller, since some tests want a failure. The output written so
// far replaces plain even when decoding fails.
bool decodeWith(MetaChunkCodec& codec, const std::string& bytes, std::string& plain) {
    std::istringstream in(bytes);
    std::ostringstream out;
    const bool decoded = codec.decode(in, out);
    plain = out.str();
    return decoded;
}

class MetaChunkCodecTest : public StorageServiceTest {
protected:
    void SetUp() override {
        StorageServiceTest::SetUp();
        // The pool ID is new in each test while the known answers stay the same, so the ID must
        // not influence the encoding.
        pool.id = VaultRingID(createRandomUuidString());
        pool.name = "Home";
        pool.key = sequenceKey();
        service->addPool(pool);
    }

    // Counts only requests for this pool's key, told apart by the path.
    std::size_t cipherRequests() const {
        std::size_t count = 0;
        for (const auto& request : service->requests())
            count += request.path == "/vrapi/vaultrings/" + pool.id.toString() + "/cipher" ? 1 : 0;
        return count;
    }

    DoublePool pool;
};

// As zlib streams "hello" takes 13 bytes and the empty text 8; block padding fills both up to one
// 16-byte block, hence the same size for both. The signature ends in the version passed in, here
// 1.
TEST_F(MetaChunkCodecTest, KnownAnswersAndTheirDecoding) {
    struct Case {
        std::string plain;
        std::string encodedHex;
        std::string signature;
    };
    const Case cases[] = {
        {"hello", "15a7c992021bcd35cbc8593112125c47", "97bb71652f37ff4ad8c7366af5926ec1d11b1cf4.1"},
        {"", "b17867e885be3793f19165b24205b446", "9a4206b925d6731124a6a8e8d35de8146c7bc187.1"},
    };
    for (const Case& c : cases) {
        MetaChunkCodec codec(pool.id, kDhtID);
        const Encoded encoded = encodeWith(codec, c.plain, 1);
        EXPECT_EQ(c.encodedHex, hexOf(encoded.bytes)) << c.plain;
        EXPECT_EQ(c.signature, encoded.signature) << c.plain;
        EXPECT_EQ(16, encoded.size);
        // A value that neither case expects, so that the comparison below cannot succeed on
        // leftover text.
        std::string plain = "stale";
        EXPECT_TRUE(decodeWith(codec, encoded.bytes, plain)) << codec.lastError();
        EXPECT_EQ(c.plain, plain);
    }
}

TEST_F(MetaChunkCodecTest, EncodingDependsOnlyOnInputKeyAndDhtID) {
    const std::string plain = patternBytes(50000) + std::string(50000, 'x');
    MetaChunkCodec first(pool.id, kDhtID);
    MetaChunkCodec again(pool.id, kDhtID);
    const Encoded one = encodeWith(first, plain, 3);
    const Encoded two = encodeWith(again, plain, 3);
    EXPECT_EQ(one.bytes, two.bytes);
    EXPECT_EQ(one.signature, two.signature);
    EXPECT_EQ(static_cast<std::int32_t>(one.bytes.size()), one.size);
    EXPECT_EQ(0u, one.bytes.size() % 16);
    // The signature is the SHA-1 of the encoded bytes, not of the plain text, followed by a dot
    // and the version: 40 hex digits and ".3" here.
    Poco::SHA1Engine sha1;
    sha1.update(one.bytes);
    EXPECT_EQ(Poco::DigestEngine::digestToHex(sha1.digest()) + ".3", one.signature);

    // Same pool and key, only the ID differs: a chunk stored under one ID must not decode under
    // another.
    MetaChunkCodec other(pool.id, "ffeeddccbbaa99887766554433221100ffeeddcc");
    const Encoded elsewhere = encodeWith(other, plain, 3);
    EXPECT_NE(one.bytes, elsewhere.bytes);
    std::string decoded;
    EXPECT_FALSE(decodeWith(first, elsewhere.bytes, decoded));
    EXPECT_FALSE(first.lastError().empty());
}

TEST_F(MetaChunkCodecTest, TheKeyIsFetchedOncePerCodec) {
    MetaChunkCodec codec(pool.id, kDhtID);
    const Encoded one = encodeWith(codec, "first");
    encodeWith(codec, "second");
    std::string plain;
    EXPECT_TRUE(decodeWith(codec, one.bytes, plain));
    EXPECT_EQ("first", plain);
    // Two encodes and one decode need one key request, and the second check shows that the codec
    // asks the service for nothing else.
    EXPECT_EQ(1u, cipherRequests());
    EXPECT_EQ(1u, service->requests().size());
}

TEST_F(MetaChunkCodecTest, SixteenMebibytesRoundTrip) {
    std::string plain = patternBytes(8u << 20);
    plain += std::string(8u << 20, 'a');
    MetaChunkCodec codec(pool.id, kDhtID);
    const Encoded encoded = encodeWith(codec, plain);
    std::string decoded;
    ASSERT_TRUE(decodeWith(codec, encoded.bytes, decoded)) << codec.lastError();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(decoded == plain);
}

// The zlib stream of the text without its last bytes (the checksum trailer).
std::string compressedWithoutTrailer(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string compressed(size, '\0');
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                             reinterpret_cast<const Bytef*>(text.data()), text.size()));
    // compress has replaced the upper bound in size with the real length. The last 4 bytes are the
    // Adler-32 checksum; the compressed data before them stays whole, so only the end check can
    // notice the loss.
    compressed.resize(size - 4);
    return compressed;
}

TEST_F(MetaChunkCodecTest, IncompleteOrCorruptChunksFailToDecode) {
    MetaChunkCodec codec(pool.id, kDhtID);
    const Encoded encoded = encodeWith(codec, patternBytes(5000) + std::string(5000, 'z'));
    std::string flipped = encoded.bytes;
    // One changed bit in the last cipher block scrambles that whole block when it is decrypted,
    // which spoils the padding or the end of the compressed data.
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    // Seven bytes less leaves a length that is no multiple of 16, so the last block is incomplete.
    const std::string cut = encoded.bytes.substr(0, encoded.bytes.size() - 7);

    // Builds the pool's cipher by hand, because the codec itself cannot be made to encode a stream
    // without its checksum. The ID has 20 bytes and the IV takes the first 16.
    std::vector<unsigned char> iv;
    ASSERT_TRUE(DHTID(kDhtID).toBytes(iv));
    const auto key = sequenceKey();
    Poco::Crypto::Cipher::Ptr cipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey("aes-256-cbc", Poco::Crypto::CipherKey::ByteVec(key.begin(), key.end()),
                                Poco::Crypto::CipherKey::ByteVec(iv.begin(), iv.begin() + 16)));
    const std::string noTrailer = cipher->encryptString(compressedWithoutTrailer("catalog page"));

    for (const std::string& bytes : {flipped, cut}) {
        // A new decoder for each case, so that the error text can only come from this decode.
        MetaChunkCodec decoder(pool.id, kDhtID);
        std::string plain;
        EXPECT_FALSE(decodeWith(decoder, bytes, plain));
        EXPECT_FALSE(decoder.lastError().empty());
    }
    // A codec given a finished cipher has no key to fetch, which is why it is missing from the
    // count below.
    MetaChunkCodec ready(cipher);
    std::string plain;
    EXPECT_FALSE(decodeWith(ready, noTrailer, plain));
    EXPECT_EQ("compressed data ended before its checksum", ready.lastError());
    EXPECT_EQ(3u, cipherRequests()); // the encoder and the two decoders
}

TEST_F(MetaChunkCodecTest, ARefusedKeyLeavesTheCodec) {
    service->scriptReply(ScriptedReply::jsonError(404, "unknown vaultring"));
    MetaChunkCodec codec(pool.id, kDhtID);
    std::istringstream in("plain");
    std::ostringstream out;
    std::string signature;
    std::int32_t size = 0;
    // A refused key comes out of encode as an exception, not as false with lastError. It is caught
    // by hand to compare the message, which joins a fixed prefix with the service's own error
    // text.
    try {
        codec.encode(in, 1, signature, out, size);
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("Failed to retrieve cipher key - unknown vaultring", e.message());
    }
}

TEST_F(MetaChunkCodecTest, ADhtIDThatIsNoHexSendsNothing) {
    // No hex at all, valid hex of only 2 bytes, and an odd number of digits. Each is turned down
    // before the key is requested, with false and an empty lastError.
    for (const std::string& dhtID : {std::string("not hex at all"), std::string("0011"), std::string("abc")}) {
        MetaChunkCodec codec(pool.id, dhtID);
        std::istringstream in("plain");
        std::ostringstream out;
        std::string signature;
        std::int32_t size = 0;
        EXPECT_FALSE(codec.encode(in, 1, signature, out, size)) << dhtID;
        std::string plain;
        EXPECT_FALSE(decodeWith(codec, "0123456789abcdef", plain)) << dhtID;
        EXPECT_EQ("", codec.lastError());
    }
    EXPECT_TRUE(service->requests().empty());
}

TEST(MetaChunkSignature, Parsing) {
    const std::string hex(40, 'a');
    struct Case {
        std::string signature;
        bool parsed;
        std::int32_t version;
    };
    // A missing version reads as 0, empty parts between dots are skipped and blanks around the
    // parts are dropped. A hash of 39 digits is one short and is refused.
    const Case cases[] = {
        {hex + ".7", true, 7},       {hex, true, 0},           {hex + "..7", true, 7},
        {" " + hex + " . 7 ", true, 7}, {std::string(39, '1'), false, 0}, {"", false, 0},
    };
    for (const Case& c : cases) {
        std::string hash;
        // Starts at -1 so that the case expecting 0 proves the version was written.
        std::int32_t version = -1;
        EXPECT_EQ(c.parsed, MetaChunkCodec::parseSignature(c.signature, hash, version)) << c.signature;
        if (c.parsed) {
            EXPECT_EQ(hex, hash);
            EXPECT_EQ(c.version, version);
        }
    }
    std::string hash;
    std::int32_t version = 0;
    // A version that is no number throws instead of returning false, so callers have two kinds of
    // failure to handle.
    EXPECT_THROW(parseSignature(hex + ".x", hash, version), boost::bad_lexical_cast);
}

TEST(MetaChunkSize, ACountAboveTheLimitIsRefused) {
    std::int32_t size = -1;
    std::string error;
    // The limit itself is still allowed: 16 passes with a limit of 16, and 17 does not.
    EXPECT_TRUE(encodedChunkSize(16, size, error, 16));
    EXPECT_EQ(16, size);
    EXPECT_FALSE(encodedChunkSize(17, size, error, 16));
    EXPECT_EQ("encoded chunk too large", error);
    // Without a limit argument the largest 32-bit signed value applies: 2147483648 is refused and
    // 2147483647 passes. The shift is done in 64 bits because it would overflow an int.
    EXPECT_FALSE(encodedChunkSize(std::uint64_t(1) << 31, size, error));
    EXPECT_TRUE(encodedChunkSize((std::uint64_t(1) << 31) - 1, size, error));
    EXPECT_EQ(2147483647, size);
}

} // namespace
} // namespace zarv::test
