/*
 * Turns a chunk into its stored form and back through chained streams, so the data is never
 * gathered whole here. Encoding runs through compression, encryption, hashing and counting;
 * decoding runs through decryption and decompression. Both obtain the cipher first, outside the
 * try block, and then turn Poco exceptions into a false result with the text in lastError_. Stages
 * are closed starting at the input end, because closing one pushes its remaining bytes into the
 * next.
 */
#include "usermgmt/MetaChunkCodec.h"

#include "network/VaultringCommands.h"
#include "usermgmt/ByteCounter.h"
#include "usermgmt/ZlibStage.h"
#include "utils/StreamUtils.h"

#include <Poco/Crypto/CryptoStream.h>
#include <Poco/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/Exception.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StringTokenizer.h>
#include <boost/lexical_cast.hpp>

#include <istream>
#include <ostream>

namespace zarv {

namespace {

constexpr std::size_t kCopyStep = 8192;
constexpr std::streamsize kCipherBuffer = 8192;

std::string exceptionText(const Poco::Exception& e) {
    return e.message().empty() ? e.displayText() : e.message();
}

} // namespace

MetaChunkCodec::MetaChunkCodec(const VaultRingID& vaultringID, const std::string& dhtID)
    : vaultringID_(vaultringID), dhtID_(dhtID) {}

MetaChunkCodec::MetaChunkCodec(Poco::Crypto::Cipher::Ptr cipher) : cipher_(std::move(cipher)) {}

bool MetaChunkCodec::ensureCipher() {
    if (!cipher_.isNull()) {
        return true;
    }
    cipher_ = network::backup::commands::getVaultringCipher(vaultringID_, dhtID_);
    return !cipher_.isNull();
}

bool MetaChunkCodec::encode(std::istream& plaintext, std::int32_t version, std::string& signature,
                            std::ostream& encoded, std::int32_t& size) {
    if (!ensureCipher()) {
        return false;
    }
    try {
        // Each stage writes to the one declared before it, so destruction also runs from the
        // compressor back to the counter. Hash and count sit behind the encryption and cover the
        // encoded bytes, padding included: a compressed stream of 100 bytes counts as 112.
        ByteCounter counter(encoded);
        Poco::SHA1Engine sha1;
        Poco::DigestOutputStream digest(sha1, counter);
        Poco::Crypto::CryptoOutputStream encrypt(digest, cipher_->createEncryptor(), kCipherBuffer);
        ZlibStage compress(encrypt, ZlibStage::Mode::Compress);
        copyStream(plaintext, compress, {}, kCopyStep);
        // A read error ends the input early; without this test a cut-off plaintext would be
        // encoded as a complete chunk.
        if (plaintext.bad()) {
            throw Poco::ReadFileException("unable to read the plaintext");
        }
        if (!compress.close()) {
            throw Poco::IOException(compress.error());
        }
        // Closing the encryptor writes the final padded block, which must pass the digest and the
        // counter before either result is read.
        encrypt.close();
        digest.close();
        counter.flush();
        if (!counter.good() || !encoded.good()) {
            throw Poco::WriteFileException("unable to write the encoded chunk");
        }
        std::string error;
        std::int32_t encodedSize = 0;
        if (!encodedChunkSize(counter.count(), encodedSize, error)) {
            lastError_ = error;
            return false;
        }
        // The results are assigned last, so a failed call leaves signature and size as they were,
        // though encoded may already hold bytes. Version 3 gives 40 hex digits followed by ".3".
        signature = Poco::DigestEngine::digestToHex(sha1.digest()) + "." + std::to_string(version);
        size = encodedSize;
        return true;
    } catch (const Poco::Exception& e) {
        lastError_ = exceptionText(e);
        return false;
    }
}

bool MetaChunkCodec::decode(std::istream& encoded, std::ostream& plaintext) {
    if (!ensureCipher()) {
        return false;
    }
    try {
        ZlibStage decompress(plaintext, ZlibStage::Mode::Decompress);
        Poco::Crypto::CryptoOutputStream decrypt(decompress, cipher_->createDecryptor(), kCipherBuffer);
        copyStream(encoded, decrypt, {}, kCopyStep);
        if (encoded.bad()) {
            throw Poco::ReadFileException("unable to read the encoded chunk");
        }
        // A failure of the decompressor is the cause of any failure of the
        // decrypting stage it made: report that one.
        try {
            decrypt.close();
        } catch (const Poco::Exception&) {
            if (!decompress.error().empty()) {
                throw Poco::DataFormatException(decompress.error());
            }
            throw;
        }
        if (!decompress.close()) {
            throw Poco::DataFormatException(decompress.error());
        }
        return true;
    } catch (const Poco::Exception& e) {
        lastError_ = exceptionText(e);
        return false;
    }
}

bool MetaChunkCodec::parseSignature(const std::string& signature, std::string& hash, std::int32_t& version) {
    return zarv::parseSignature(signature, hash, version);
}

bool parseSignature(const std::string& signature, std::string& hash, std::int32_t& version) {
    const Poco::StringTokenizer tokens(signature, ".",
                                       Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    // The hash is checked for its length alone. 40 characters without a version give version 0,
    // the same followed by ".7" give 7, and further tokens are ignored. hash is already set when a
    // malformed version throws.
    if (tokens.count() == 0 || tokens[0].size() != 40) {
        return false;
    }
    hash = tokens[0];
    version = tokens.count() == 1 ? 0 : boost::lexical_cast<std::int32_t>(tokens[1]);
    return true;
}

bool encodedChunkSize(std::uint64_t count, std::int32_t& size, std::string& error, std::uint64_t limit) {
    // The cast below keeps the value as long as limit is at most 2147483647. With the default
    // limit a count of 2147483647 passes, while 2147483648 fails and leaves size untouched.
    if (count > limit) {
        error = "encoded chunk too large";
        return false;
    }
    size = static_cast<std::int32_t>(count);
    return true;
}

} // namespace zarv
