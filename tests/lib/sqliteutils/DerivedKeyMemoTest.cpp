/*
 * Checks when a memo of derived keys runs its derivation function and when it answers from what it
 * has kept. The fixture gives the memo room for three keys and a function that counts its calls
 * and can be told to fail once. expectKey asks the memo for a key and compares it with one derived
 * directly, which leaves the counter alone. The running total in derivations then tells a
 * remembered key from a new one.
 */
#include "sqliteutils/DerivedKeyMemo.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarv::data {
namespace {

struct Inputs {
    std::string pass;
    std::string salt;
    int workFactor;
    int keySize;
};

class DerivedKeyMemoTest : public ::testing::Test {
protected:
    // Sizes the buffer first, because OpenSSL writes keySize bytes straight into it. A return of 1
    // means success.
    static bool pbkdf2(const Inputs& in, std::vector<unsigned char>& key) {
        key.assign(static_cast<std::size_t>(in.keySize), 0);
        return PKCS5_PBKDF2_HMAC_SHA1(in.pass.data(), static_cast<int>(in.pass.size()),
                                      reinterpret_cast<const unsigned char*>(in.salt.data()),
                                      static_cast<int>(in.salt.size()), in.workFactor, in.keySize, key.data()) == 1;
    }

    // The function uses derivations and failNext, which are declared after memo and initialised
    // later, so it must not run while the memo is being constructed.
    DerivedKeyMemo memo{3, [this](const unsigned char* pass, int passSize, const unsigned char* salt, int saltSize,
                                  int workFactor, int keySize, unsigned char* key) {
                            ++derivations;
                            // The call is counted before this point, so a failed derivation raises
                            // the total too. The flag clears itself, and the next call works
                            // again.
                            if (failNext) {
                                failNext = false;
                                return false;
                            }
                            return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass), passSize, salt,
                                                          saltSize, workFactor, keySize, key) == 1;
                        }};
    int derivations = 0;
    bool failNext = false;

    // The key the memo hands out, checked against a derivation of its own.
    void expectKey(const Inputs& in) {
        // The filler byte makes a buffer that the memo left unwritten, or wrote only in part,
        // differ from the expected key.
        std::vector<unsigned char> got(static_cast<std::size_t>(in.keySize), 0xA5), want;
        ASSERT_TRUE(memo.derive(reinterpret_cast<const unsigned char*>(in.pass.data()),
                                static_cast<int>(in.pass.size()),
                                reinterpret_cast<const unsigned char*>(in.salt.data()),
                                static_cast<int>(in.salt.size()), in.workFactor, in.keySize, got.data()));
        ASSERT_TRUE(pbkdf2(in, want));
        EXPECT_EQ(got, want) << in.pass << "/" << in.salt << "/" << in.workFactor << "/" << in.keySize;
    }
};

// The threshold itself, so the tests also show that a key at exactly this work factor is kept.
constexpr int kSlow = DerivedKeyMemo::kRememberedFromWorkFactor;

TEST_F(DerivedKeyMemoTest, AKeyIsDerivedOnceForTheSameInputsAndAnewForAnyOtherInput) {
    const Inputs first{"passphrase", "salt-0123456789a", kSlow, 32};
    expectKey(first);
    expectKey(first);
    EXPECT_EQ(derivations, 1);

    // Each entry differs from first in one input only, so each needs its own derivation: 1 + 4
    // gives the 5 expected below.
    const Inputs others[] = {
        {"passphrasf", first.salt, kSlow, 32},      // another passphrase
        {first.pass, "salt-0123456789b", kSlow, 32}, // another salt
        {first.pass, first.salt, kSlow + 1, 32},     // another work factor
        {first.pass, first.salt, kSlow, 16},         // another size
    };
    for (const Inputs& other : others)
        expectKey(other);
    EXPECT_EQ(derivations, 5);
    // Lengths are part of the inputs: moving a byte from passphrase to salt is another input.
    expectKey({"passphras", "esalt-0123456789a", kSlow, 32});
    EXPECT_EQ(derivations, 6);
}

TEST_F(DerivedKeyMemoTest, CheapDerivationsAndFailuresAreNotKept) {
    const Inputs cheap{"hmac key", "salt", 2, 32};
    expectKey(cheap);
    expectKey(cheap);
    EXPECT_EQ(derivations, 2);

    const Inputs slow{"passphrase", "salt", kSlow, 32};
    failNext = true;
    std::vector<unsigned char> key(32);
    EXPECT_FALSE(memo.derive(reinterpret_cast<const unsigned char*>(slow.pass.data()),
                             static_cast<int>(slow.pass.size()),
                             reinterpret_cast<const unsigned char*>(slow.salt.data()),
                             static_cast<int>(slow.salt.size()), slow.workFactor, slow.keySize, key.data()));
    // The total was 2 after the cheap calls and 3 after the failure. This call derives again,
    // making 4, and the next one is answered from the memo.
    expectKey(slow);
    expectKey(slow);
    EXPECT_EQ(derivations, 4);
}

TEST_F(DerivedKeyMemoTest, TheLeastRecentlyUsedKeyMakesRoomWhenTheMemoIsFull) {
    const Inputs a{"a", "salt", kSlow, 32}, b{"b", "salt", kSlow, 32}, c{"c", "salt", kSlow, 32},
        d{"d", "salt", kSlow, 32};
    expectKey(a);
    expectKey(b);
    expectKey(c);
    expectKey(a); // a used again: b is now the oldest
    EXPECT_EQ(derivations, 3);
    expectKey(d);
    EXPECT_EQ(derivations, 4);
    // The three kept keys are asked for before b, because deriving b again pushes one of them out.
    expectKey(a);
    expectKey(c);
    expectKey(d);
    EXPECT_EQ(derivations, 4);
    expectKey(b);
    EXPECT_EQ(derivations, 5);
}

} // namespace
} // namespace zarv::data
