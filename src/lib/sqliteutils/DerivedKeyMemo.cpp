/*
 * Remembers the results of a costly key derivation, so that asking again with the same inputs
 * costs one hash. Entries are looked up by a SHA-256 digest of the inputs and ordered from most to
 * least recently used; a full list drops its last. The mutex guards the list but is not held while
 * a key is derived.
 */
#include "sqliteutils/DerivedKeyMemo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zarv::data {

// At least one entry: with a capacity of 0, derive would call back() on an empty list.
DerivedKeyMemo::DerivedKeyMemo(std::size_t capacity, Derive derive)
    : capacity_(std::max<std::size_t>(capacity, 1)), derive_(std::move(derive)) {}

DerivedKeyMemo::~DerivedKeyMemo() {
    for (Entry& entry : entries_)
        wipe(entry);
}

void DerivedKeyMemo::wipe(Entry& entry) {
    // Unlike a plain memset, this wipe is not optimized away when the memory is about to be freed.
    if (!entry.key.empty())
        OPENSSL_cleanse(entry.key.data(), entry.key.size());
}

// Each length goes in before its bytes, so no two inputs run together alike.
bool DerivedKeyMemo::digestOf(const unsigned char* pass, int passSize, const unsigned char* salt, int saltSize,
                              int workFactor, int keySize, Digest& out) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return false;
    const auto add = [&](const void* bytes, std::size_t size) {
        return EVP_DigestUpdate(context, bytes, size) == 1;
    };
    const std::int32_t sizes[] = {workFactor, keySize, passSize, saltSize};
    unsigned int written = 0;
    const bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 && add(sizes, sizeof sizes) &&
                    add(pass, static_cast<std::size_t>(passSize)) && add(salt, static_cast<std::size_t>(saltSize)) &&
                    EVP_DigestFinal_ex(context, out.data(), &written) == 1 && written == out.size();
    EVP_MD_CTX_free(context);
    return ok;
}

std::vector<DerivedKeyMemo::Entry>::iterator DerivedKeyMemo::entryFor(const Digest& inputs) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.inputs == inputs; });
}

bool DerivedKeyMemo::derive(const unsigned char* pass, int passSize, const unsigned char* salt, int saltSize,
                            int workFactor, int keySize, unsigned char* key) {
    Digest inputs{};
    // Cheap derivations and inputs that cannot be digested go straight through and are not
    // remembered. A negative size would turn into a huge one in the digest's casts.
    if (workFactor < kRememberedFromWorkFactor || passSize < 0 || saltSize < 0 || keySize <= 0 ||
        !digestOf(pass, passSize, salt, saltSize, workFactor, keySize, inputs))
        return derive_(pass, passSize, salt, saltSize, workFactor, keySize, key);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entryFor(inputs);
        if (found != entries_.end()) {
            // The copied size equals keySize, because keySize is part of the digest that matched.
            std::memcpy(key, found->key.data(), found->key.size());
            // Moves the hit to the front and keeps the others in order: A B C with a hit on C
            // becomes C A B. The key is copied first, since `found` refers to another entry
            // afterwards.
            std::rotate(entries_.begin(), found, found + 1);
            return true;
        }
    }
    // Outside the lock: another passphrase's connection need not wait for this one.
    if (!derive_(pass, passSize, salt, saltSize, workFactor, keySize, key))
        return false;
    Entry made{inputs, std::vector<unsigned char>(key, key + keySize)};
    std::lock_guard<std::mutex> lock(mutex_);
    // Two threads can miss on the same inputs and both derive. The later one drops its entry; its
    // caller's key is already filled in.
    if (entryFor(inputs) != entries_.end()) {
        wipe(made);
        return true;
    }
    if (entries_.size() >= capacity_) {
        wipe(entries_.back());
        entries_.pop_back();
    }
    entries_.insert(entries_.begin(), std::move(made));
    return true;
}

} // namespace zarv::data
