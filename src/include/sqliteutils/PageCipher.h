#pragma once

#include <string>

namespace zarv::data {

// The agent's page cipher provider for the codec: the pages, HMACs and key
// derivation of the library's own OpenSSL provider (AES-256-CBC, HMAC-SHA1,
// PBKDF2-HMAC-SHA1, the same sizes), so a file written by either opens with
// the other. It keeps one keyed cipher and HMAC context per thread instead
// of making and freeing both for every page, and draws IV bytes from a
// per-thread buffer of RAND_bytes output instead of one locked call a page.
//
// It depends on the linked codec's provider table, declared here for codec
// version kPageCipherCodecVersion only.
inline constexpr const char* kPageCipherCodecVersion = "3.4.1";
// What "PRAGMA cipher_provider" answers on a connection the agent's serves.
inline constexpr const char* kOwnProviderName = "openssl (kept contexts)";

// Makes the agent's provider the one every later keyed connection gets, when
// `codecVersion` ("PRAGMA cipher_version") is kPageCipherCodecVersion;
// otherwise the library's own stays, with a trace line. Run before the
// process's first keyed connection: it keeps a keyed in-memory connection
// open for the process's life, without which the codec frees the registered
// provider when its last keyed connection closes. True when the agent's
// provider serves; once decided, later calls answer the same.
bool installPageCipher(const std::string& codecVersion);

enum class PageCipherProvider { Library, Own };
// Which provider keyed connections opened from now on get (tests, after
// installPageCipher kept the agent's). False when that one is not at hand.
bool usePageCipherProvider(PageCipherProvider provider);
bool ownPageCipherServes();

// Fills `out` with the calling thread's next random bytes, as the provider
// does for a page's IV. A forked child never repeats its parent's bytes.
bool pageCipherRandomBytes(unsigned char* out, int length);

} // namespace zarv::data
