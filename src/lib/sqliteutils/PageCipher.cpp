/*
 * Supplies SQLCipher with a crypto provider built on OpenSSL that keeps keyed contexts for each
 * thread, so pages under the same key skip the key setup. installPageCipher runs first: it checks
 * the codec version, keys an in-memory connection to make the codec create its own provider, saves
 * that table and registers this one. The codec's calls then arrive in the free functions of the
 * table, which pass page work to the calling thread's contexts and key derivation to a
 * process-wide memo. usePageCipherProvider can later switch between the two tables. A mutex guards
 * the installation state.
 */
#include "sqliteutils/PageCipher.h"

#include "sqliteutils/DerivedKeyMemo.h"

#include "utils/Logging.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <pthread.h>

// The codec's provider table and registration calls as its version
// kPageCipherCodecVersion lays them out; the library exports the functions
// but installs no header for them.
extern "C" {
// The codec calls these pointers by their place in the struct, so a member added, dropped or moved
// would make it call the wrong function. This is why installPageCipher compares versions before it
// registers anything.
struct sqlcipher_provider {
    int (*activate)(void* ctx);
    int (*deactivate)(void* ctx);
    const char* (*get_provider_name)(void* ctx);
    int (*add_random)(void* ctx, void* buffer, int length);
    int (*random)(void* ctx, void* buffer, int length);
    int (*hmac)(void* ctx, unsigned char* hmac_key, int key_sz, unsigned char* in, int in_sz, unsigned char* in2,
                int in2_sz, unsigned char* out);
    int (*kdf)(void* ctx, const unsigned char* pass, int pass_sz, unsigned char* salt, int salt_sz, int workfactor,
               int key_sz, unsigned char* key);
    int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in, int in_sz,
                  unsigned char* out);
    int (*set_cipher)(void* ctx, const char* cipher_name);
    const char* (*get_cipher)(void* ctx);
    int (*get_key_sz)(void* ctx);
    int (*get_iv_sz)(void* ctx);
    int (*get_block_sz)(void* ctx);
    int (*get_hmac_sz)(void* ctx);
    int (*ctx_copy)(void* target_ctx, void* source_ctx);
    int (*ctx_cmp)(void* c1, void* c2);
    int (*ctx_init)(void** ctx);
    int (*ctx_free)(void** ctx);
    int (*fips_status)(void* ctx);
    const char* (*get_provider_version)(void* ctx);
};
int sqlcipher_register_provider(sqlcipher_provider* provider);
sqlcipher_provider* sqlcipher_get_provider(void);
}

namespace zarv::data {

namespace {

constexpr const char* kDefaultCipher = "aes-256-cbc";
constexpr int kMaxKeyBytes = EVP_MAX_KEY_LENGTH;
constexpr int kHmacBytes = 20; // SHA-1

// Counts the forks this process came from (a child's count is its parent's
// plus one): cheaper to compare a page than asking for the process id.
std::atomic<unsigned> forks{1};
// Runs as the child handler of fork, so the parent's count stays as it was.
void countFork() { forks.fetch_add(1, std::memory_order_relaxed); }
unsigned forkGeneration() {
    // The static registers the handler once, on the first call. The count starts at 1 and a new
    // ThreadContexts at 0, so its first draw sees a difference, which is harmless as its buffer is
    // still empty.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
    (void)registered;
    return forks.load(std::memory_order_relaxed);
}

// What the codec holds as its context is only the choice of cipher; the keyed state belongs to the
// threads.
struct ProviderContext {
    const EVP_CIPHER* cipher = nullptr;
};

const EVP_CIPHER* cipherOf(void* ctx) { return static_cast<ProviderContext*>(ctx)->cipher; }

// One thread's keyed contexts: re-keyed only when a page of another key (or
// the other direction) comes, otherwise only the IV is set.
class ThreadContexts {
public:
    ThreadContexts() = default;
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() {
        for (CipherSlot& slot : cipherSlots_) {
            EVP_CIPHER_CTX_free(slot.context);
            OPENSSL_cleanse(slot.key.data(), slot.key.size());
        }
        EVP_MAC_CTX_free(hmac_.context);
        EVP_MAC_free(hmacAlgorithm_);
        OPENSSL_cleanse(hmac_.key.data(), hmac_.key.size());
    }

    // Padding is off, so the input must be whole cipher blocks and the output is exactly as long:
    // 1008 bytes give 1008, where padding would add a block of 16.
    bool cipher(const EVP_CIPHER* cipher, int mode, const unsigned char* key, int keySize, const unsigned char* iv,
                const unsigned char* in, int inSize, unsigned char* out) {
        // `mode` is used as an index into cipherSlots_ and the key is copied into a fixed array,
        // so both are checked first.
        if (keySize <= 0 || keySize > kMaxKeyBytes || (mode != 0 && mode != 1))
            return false;
        CipherSlot& slot = cipherSlots_[mode];
        if (!slot.context && !(slot.context = EVP_CIPHER_CTX_new()))
            return false;
        // The cipher is compared first, so a slot that is not keyed cannot match on its zeroed key
        // bytes.
        const bool keyed = slot.cipher == cipher && slot.keySize == keySize &&
                           CRYPTO_memcmp(slot.key.data(), key, static_cast<std::size_t>(keySize)) == 0;
        if (keyed) {
            // A null cipher and key keep the key already set up and replace only the IV.
            if (!EVP_CipherInit_ex(slot.context, nullptr, nullptr, nullptr, iv, mode))
                return false;
        } else {
            // Cleared before the new setup, so a failure partway leaves the slot unkeyed instead
            // of matching the old key next time.
            slot.cipher = nullptr;
            if (!EVP_CipherInit_ex(slot.context, cipher, nullptr, nullptr, nullptr, mode) ||
                !EVP_CIPHER_CTX_set_padding(slot.context, 0) ||
                !EVP_CipherInit_ex(slot.context, nullptr, nullptr, key, iv, mode))
                return false;
            std::memcpy(slot.key.data(), key, static_cast<std::size_t>(keySize));
            slot.keySize = keySize;
            slot.cipher = cipher;
        }
        int written = 0, last = 0;
        if (!EVP_CipherUpdate(slot.context, out, &written, in, inSize) ||
            !EVP_CipherFinal_ex(slot.context, out + written, &last) || written + last != inSize) {
            slot.cipher = nullptr; // set up anew next time
            return false;
        }
        return true;
    }

    // Authenticates `in` followed by `in2` when that is given; `out` must have room for 20 bytes.
    bool hmac(const unsigned char* key, int keySize, const unsigned char* in, int inSize, const unsigned char* in2,
              int in2Size, unsigned char* out) {
        if (keySize <= 0 || keySize > kMaxKeyBytes)
            return false;
        if (!hmac_.context) {
            if (!hmacAlgorithm_ && !(hmacAlgorithm_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr)))
                return false;
            if (!(hmac_.context = EVP_MAC_CTX_new(hmacAlgorithm_)))
                return false;
        }
        const bool keyed = hmac_.keySize == keySize &&
                           CRYPTO_memcmp(hmac_.key.data(), key, static_cast<std::size_t>(keySize)) == 0;
        if (keyed) {
            // A null key starts a new message under the key already set.
            if (!EVP_MAC_init(hmac_.context, nullptr, 0, nullptr))
                return false;
        } else {
            hmac_.keySize = 0;
            // The parameter constructor takes a non-const char pointer, hence the array; size 0
            // makes it measure the string itself.
            char digest[] = "SHA1";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
            if (!EVP_MAC_init(hmac_.context, key, static_cast<std::size_t>(keySize), params))
                return false;
            std::memcpy(hmac_.key.data(), key, static_cast<std::size_t>(keySize));
            hmac_.keySize = keySize;
        }
        std::size_t length = 0;
        if (!EVP_MAC_update(hmac_.context, in, static_cast<std::size_t>(inSize)) ||
            (in2 && !EVP_MAC_update(hmac_.context, in2, static_cast<std::size_t>(in2Size))) ||
            !EVP_MAC_final(hmac_.context, out, &length, kHmacBytes) || length != kHmacBytes) {
            // A context that failed mid-message is not reused as it stands: size 0 matches no
            // valid key, so the next call sets the key again.
            hmac_.keySize = 0;
            return false;
        }
        return true;
    }

    // RAND_bytes output drawn in blocks; a forked child drops what its
    // parent had drawn (the same bytes would follow in both).
    bool random(unsigned char* out, int length) {
        if (length < 0)
            return false;
        const unsigned generation = forkGeneration();
        if (generation_ != generation) {
            generation_ = generation;
            // Moving the position to the end marks the buffer as used up, which forces a refill
            // below.
            used_ = buffer_.size();
        }
        if (static_cast<std::size_t>(length) > buffer_.size())
            return RAND_bytes(out, length) == 1;
        // A remainder too short for the request is dropped, not combined with new bytes: at
        // position 4090 a request for 16 finds 6 left, refills, and ends at position 16.
        if (buffer_.size() - used_ < static_cast<std::size_t>(length)) {
            if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1)
                return false;
            used_ = 0;
        }
        std::memcpy(out, buffer_.data() + used_, static_cast<std::size_t>(length));
        // Bytes handed out are erased at once, so this object keeps no copy of them.
        OPENSSL_cleanse(buffer_.data() + used_, static_cast<std::size_t>(length));
        used_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    struct CipherSlot {
        EVP_CIPHER_CTX* context = nullptr;
        const EVP_CIPHER* cipher = nullptr; // null: not keyed
        std::array<unsigned char, kMaxKeyBytes> key{};
        int keySize = 0;
    };
    struct HmacSlot {
        EVP_MAC_CTX* context = nullptr;
        std::array<unsigned char, kMaxKeyBytes> key{};
        int keySize = 0; // 0: not keyed
    };
    // Indexed by `mode`. With a slot for each direction, alternating reads and writes do not force
    // each other to set the key again.
    std::array<CipherSlot, 2> cipherSlots_; // decrypt, encrypt
    EVP_MAC* hmacAlgorithm_ = nullptr;
    HmacSlot hmac_;
    std::array<unsigned char, 4096> buffer_{};
    // Starts at the end, meaning empty, so the first draw fills the buffer.
    std::size_t used_ = buffer_.size();
    unsigned generation_ = 0;
};

// A plain pointer stays readable after the thread's destructors ran: a
// connection a static object closes at exit then gets contexts anew.
thread_local ThreadContexts* contexts = nullptr;

// Frees the thread's contexts when the thread ends, and clears the pointer so that a later call
// does not use freed memory.
struct ThreadContextsReaper {
    ~ThreadContextsReaper() {
        delete contexts;
        contexts = nullptr;
    }
};

ThreadContexts& threadContexts() {
    if (!contexts) {
        thread_local ThreadContextsReaper reaper;
        contexts = new ThreadContexts;
    }
    return *contexts;
}

int result(bool ok) { return ok ? SQLITE_OK : SQLITE_ERROR; }

int activate(void*) { return SQLITE_OK; }
int deactivate(void*) { return SQLITE_OK; }
const char* providerName(void*) { return kOwnProviderName; }
// The entropy estimate of 0 mixes the bytes in without counting them as randomness.
int addRandom(void*, void* buffer, int length) {
    RAND_add(buffer, length, 0);
    return SQLITE_OK;
}
int random(void*, void* buffer, int length) {
    return result(threadContexts().random(static_cast<unsigned char*>(buffer), length));
}
int hmac(void*, unsigned char* key, int keySize, unsigned char* in, int inSize, unsigned char* in2, int in2Size,
         unsigned char* out) {
    // Only the first buffer is required; a null `in2` is passed on and skipped.
    if (!in)
        return SQLITE_ERROR;
    return result(threadContexts().hmac(key, keySize, in, inSize, in2, in2Size, out));
}
// The memo calls this when it does not already hold the key; `workfactor` is the iteration count.
bool pbkdf2(const unsigned char* pass, int passSize, const unsigned char* salt, int saltSize, int workfactor,
            int keySize, unsigned char* key) {
    return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass), passSize, salt, saltSize, workfactor, keySize,
                                  key) == 1;
}
// A few catalogs a user, each with its own salt: sixteen is plenty. Never
// destroyed: a connection opened by a static object's destructor at exit
// still finds it.
DerivedKeyMemo& derivedKeys() {
    static auto* memo = new DerivedKeyMemo(16, pbkdf2);
    return *memo;
}
int kdf(void*, const unsigned char* pass, int passSize, unsigned char* salt, int saltSize, int workfactor, int keySize,
        unsigned char* key) {
    return result(derivedKeys().derive(pass, passSize, salt, saltSize, workfactor, keySize, key));
}
int cipher(void* ctx, int mode, unsigned char* key, int keySize, unsigned char* iv, unsigned char* in, int inSize,
           unsigned char* out) {
    return result(threadContexts().cipher(cipherOf(ctx), mode, key, keySize, iv, in, inSize, out));
}
int setCipher(void* ctx, const char* name) {
    const EVP_CIPHER* found = EVP_get_cipherbyname(name);
    // An unknown name leaves the earlier cipher in place.
    if (!found)
        return SQLITE_ERROR;
    static_cast<ProviderContext*>(ctx)->cipher = found;
    return SQLITE_OK;
}
const char* getCipher(void* ctx) { return EVP_CIPHER_get0_name(cipherOf(ctx)); }
int keySize(void* ctx) { return EVP_CIPHER_get_key_length(cipherOf(ctx)); }
int ivSize(void* ctx) { return EVP_CIPHER_get_iv_length(cipherOf(ctx)); }
int blockSize(void* ctx) { return EVP_CIPHER_get_block_size(cipherOf(ctx)); }
int hmacSize(void*) { return kHmacBytes; }
// Copying the pointer is enough: ciphers found by name are shared OpenSSL objects that no context
// owns.
int contextCopy(void* target, void* source) {
    *static_cast<ProviderContext*>(target) = *static_cast<ProviderContext*>(source);
    return SQLITE_OK;
}
int contextsEqual(void* a, void* b) { return cipherOf(a) == cipherOf(b) ? 1 : 0; }
int contextInit(void** ctx) {
    // The nothrow form reports lack of memory as a result code, as an exception must not pass
    // through the codec's C code.
    auto* context = new (std::nothrow) ProviderContext;
    if (!context)
        return SQLITE_NOMEM;
    context->cipher = EVP_get_cipherbyname(kDefaultCipher);
    *ctx = context;
    return SQLITE_OK;
}
int contextFree(void** ctx) {
    delete static_cast<ProviderContext*>(*ctx);
    *ctx = nullptr;
    return SQLITE_OK;
}
int fipsStatus(void*) { return 0; }
const char* providerVersion(void*) { return OpenSSL_version(OPENSSL_VERSION); }

// The order must follow the struct. The compiler does not catch a swap between entries of the same
// signature, such as keySize and ivSize.
constexpr sqlcipher_provider kOwnProvider{activate,  deactivate,   providerName, addRandom,   random,
                                          hmac,      kdf,          cipher,       setCipher,   getCipher,
                                          keySize,   ivSize,       blockSize,    hmacSize,    contextCopy,
                                          contextsEqual, contextInit, contextFree, fipsStatus, providerVersion};

// The codec frees the registered table (with sqlite3_free) when another is
// registered or its last keyed connection closes: it gets a copy.
bool registerCopyOf(const sqlcipher_provider& table) {
    // Allocated with SQLite's allocator to match the sqlite3_free that will release it.
    auto* copy = static_cast<sqlcipher_provider*>(sqlite3_malloc(sizeof(sqlcipher_provider)));
    if (!copy)
        return false;
    *copy = table;
    return sqlcipher_register_provider(copy) == SQLITE_OK;
}

// `own` records that installation succeeded and is not taken back, while `ownServes` follows each
// later switch. The open keeper stops the codec from reaching its last keyed connection and
// freeing the registered table.
struct Installation {
    std::mutex mutex;
    bool decided = false;
    bool own = false;
    sqlite3* keeper = nullptr; // keyed, open for the process's life
    sqlcipher_provider library{};
    bool libraryKnown = false;
    bool ownServes = false;
};

Installation& installation() {
    static Installation* state = new Installation; // outlives every connection
    return *state;
}

} // namespace

bool installPageCipher(const std::string& codecVersion) {
    Installation& state = installation();
    std::lock_guard lock(state.mutex);
    // The first call decides for the whole process: later calls get its outcome, success or
    // failure, whatever version they pass.
    if (state.decided)
        return state.own;
    state.decided = true;
    if (codecVersion != kPageCipherCodecVersion) {
        logTrace("page cipher: the codec's own provider serves (codec version " + codecVersion +
                 ", the agent's provider is laid out for " + kPageCipherCodecVersion + ")");
        return false;
    }
    // Keying a connection activates the codec and makes its own provider.
    if (sqlite3_open(":memory:", &state.keeper) != SQLITE_OK ||
        sqlite3_exec(state.keeper, "PRAGMA key = 'provider'", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !sqlcipher_get_provider()) {
        logTrace("page cipher: the codec's own provider serves (no keyed connection for the provider)");
        return false;
    }
    // Copied by value before the next registration, which frees the table this pointer refers to.
    state.library = *sqlcipher_get_provider();
    state.libraryKnown = true;
    if (!registerCopyOf(kOwnProvider)) {
        logTrace("page cipher: the codec's own provider serves (the agent's could not be registered)");
        return false;
    }
    state.own = state.ownServes = true;
    logTrace(std::string("page cipher: the agent's provider serves codec version ") + kPageCipherCodecVersion);
    return true;
}

bool usePageCipherProvider(PageCipherProvider provider) {
    Installation& state = installation();
    std::lock_guard lock(state.mutex);
    // Without a successful installation the library's provider is the one serving, so asking for
    // it succeeds and asking for the other fails.
    if (!state.own)
        return provider == PageCipherProvider::Library;
    const bool own = provider == PageCipherProvider::Own;
    // Each switch registers a fresh copy, since the codec frees the one replaced. `ownServes`
    // changes only once that has succeeded.
    if (!registerCopyOf(own ? kOwnProvider : state.library))
        return false;
    state.ownServes = own;
    return true;
}

bool ownPageCipherServes() {
    Installation& state = installation();
    std::lock_guard lock(state.mutex);
    return state.ownServes;
}

// Draws from the same thread buffer as the codec's own requests, so the fork rule holds here too;
// a negative length gives false.
bool pageCipherRandomBytes(unsigned char* out, int length) { return threadContexts().random(out, length); }

} // namespace zarv::data
