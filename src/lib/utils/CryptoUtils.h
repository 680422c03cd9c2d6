#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Poco {
class DateTime;
class LocalDateTime;
namespace Net {
class SocketAddress;
}
}

namespace zarv {

// Fills out[0..count) from the operating system's cryptographic random
// source; false when the source fails (out is then not to be used). Every
// caller that needs secret random bytes goes through here.
bool randomBytes(unsigned char* out, std::size_t count);

// Test seam: while set, randomBytes asks this function instead of the random
// source; an empty function restores the real source.
using RandomSource = std::function<bool(unsigned char* out, std::size_t count)>;
void setRandomSourceForTesting(RandomSource source);

// 2 x byteCount lower-case hex characters of bytes from randomBytes (no line
// feed below 36 bytes); empty when the random source fails.
std::string randomHexString(std::size_t byteCount);

// Lower-case hex in the library encoder's layout: a line feed follows every
// 72 characters (36 bytes), also at the very end when the input is a multiple
// of 36 bytes.
std::string hexEncode(const std::vector<unsigned char>& bytes);
std::string hexEncode(const std::string& bytes);

// False for an odd length, white space or a character that is not a hex
// digit; on success bytes holds exactly text.size() / 2 bytes.
bool hexDecode(const std::string& text, std::vector<unsigned char>& bytes);

// 40 lower-case hex characters of the SHA-1 of the text's bytes.
void sha1Hex(const std::string& text, std::string& out);

// Local wall-clock time in asctime form ("%w %b %f %H:%M:%S %Y"): a UTC
// date-time is converted to local time first, a local one is printed as it is.
std::string dateTimeToString(const Poco::DateTime& utc);
std::string dateTimeToString(const Poco::LocalDateTime& local);

// Whether a storage-service session may talk to the remote endpoint: only a
// loopback address (127.0.0.0/8 or ::1), since pool keys and chunks go there.
bool isConnectionAllowed(const Poco::Net::SocketAddress& remote);

} // namespace zarv
