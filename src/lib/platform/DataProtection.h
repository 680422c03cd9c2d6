#pragma once

#include "platform/Bytes.h"

namespace zarv::platform {

// Data protection for the current user: AES-256-GCM under a 32-byte random key
// kept in a file readable only by the user ("protection.key" below the user's
// configuration folder, created on first use). The entropy is bound in as
// associated data, so a blob opens only with the same entropy, the same key and
// unaltered bytes.
//
// Blob layout: version byte (1), 12-byte nonce, ciphertext, 16-byte tag.
//
// Both return false (and leave the output unchanged) on any failure: no key
// file can be made or read, a key file open to other users, a blob that is
// malformed, altered, of another version, another key or another entropy.
bool protectData(const Bytes& data, const Bytes& entropy, Bytes& blob);
bool unprotectData(const Bytes& blob, const Bytes& entropy, Bytes& data);

} // namespace zarv::platform
