#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace zarv::data {

// Remembers the page keys derived from passphrases. The derivation's work
// factor is there to slow a guesser down (tens of milliseconds a key), yet
// the agent opens connection after connection to the same few catalogs, and
// each paid it again: a backup job's first file reads waited for one. A key
// is derived once per passphrase, salt, work factor and size, then handed out
// from memory, where every keyed connection holds it anyway.
//
// Derivations of a small work factor (the codec's HMAC key is one) cost
// nothing worth keeping and are passed through.
class DerivedKeyMemo {
public:
    using Derive = std::function<bool(const unsigned char* pass, int passSize, const unsigned char* salt,
                                      int saltSize, int workFactor, int keySize, unsigned char* key)>;

    static constexpr int kRememberedFromWorkFactor = 1000;

    DerivedKeyMemo(std::size_t capacity, Derive derive);
    // Wipes the keys held.
    ~DerivedKeyMemo();
    DerivedKeyMemo(const DerivedKeyMemo&) = delete;
    DerivedKeyMemo& operator=(const DerivedKeyMemo&) = delete;

    // Writes `keySize` bytes to `key`: those derived before for the same
    // inputs, else newly derived (and kept when the derivation succeeded).
    bool derive(const unsigned char* pass, int passSize, const unsigned char* salt, int saltSize, int workFactor,
                int keySize, unsigned char* key);

private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest inputs;
        std::vector<unsigned char> key;
    };

    static bool digestOf(const unsigned char* pass, int passSize, const unsigned char* salt, int saltSize,
                         int workFactor, int keySize, Digest& out);
    static void wipe(Entry& entry);
    // The entry kept for these inputs, or the end; under mutex_.
    std::vector<Entry>::iterator entryFor(const Digest& inputs);

    const std::size_t capacity_;
    const Derive derive_;
    std::mutex mutex_;
    std::vector<Entry> entries_; // the most recently used first
};

} // namespace zarv::data
