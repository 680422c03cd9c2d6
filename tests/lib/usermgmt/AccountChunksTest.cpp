// An account's profile and e-mail mapping chunks in the pool, against the
// storage-service double (and the registration double for e-mail changes).

#include "../network/NetworkTestSupport.h"
#include "RegistrationTestSupport.h"

#include "protocol/p2pstorage.pb.h"
#include "usermgmt/MetaChunkCodec.h"
#include "usermgmt/UserManager.h"
#include "utils/CryptoUtils.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <sstream>

namespace zarv::test {
namespace {

using p2pstorageprotocol::EmailToUserMapping;
using p2pstorageprotocol::MainUserProfile;

// The owner of a mapping chunk is this fixed ID, not the user the mapping points to; a profile
// chunk is owned by its user.
const std::string kMappingOwner = "00000001-0001-0001-0001-000000000001";

// Serves two purposes below: the chunk ID of an e-mail mapping is the digest of the address, and
// the hash in a signature is the digest of the stored bytes.
std::string sha1Of(const std::string& text) {
    std::string hex;
    sha1Hex(text, hex);
    return hex;
}

// A signature is a hash, a dot and a version, so one ending in ".2" gives 2. The start value -1 is
// a version that no test expects.
std::int32_t signatureVersion(const std::string& signature) {
    std::string hash;
    std::int32_t version = -1;
    EXPECT_TRUE(parseSignature(signature, hash, version)) << signature;
    return version;
}

// Each test gets its own random user, fresh address and registration double, with one pool to
// store into. Tests act through the manager and then look at the chunks in the storage double, so
// what was really stored is checked apart from what the manager reads back.
class AccountChunksTest : public StorageServiceTest {
protected:
    void SetUp() override {
        StorageServiceTest::SetUp();
        initializeTlsOnce();
        registration = std::make_unique<RegistrationServiceDouble>();
        pool = service->addPool("Home", "community");
        // The manager was built with an empty pool ID because the pool exists only from here on.
        // It has to be replaced before a test uses it.
        manager = UserManager(pool.id);
    }

    MainUserProfile newProfile(const std::string& email) const {
        MainUserProfile profile;
        // Storing a new profile sets the version to 1, so a 7 that survives would show that the
        // version was not reset.
        profile.set_version_number(7);
        profile.set_protocol_version_number(1);
        auto* open = profile.mutable_public_profile();
        open->set_userguid(user.toString());
        open->set_emailaddress(email);
        open->set_displayname("Someone");
        auto* hidden = profile.mutable_private_profile();
        hidden->set_password("stored password");
        hidden->set_cipherkey("stored key");
        hidden->set_salt("12345678");
        hidden->set_emailverificationtoken("verified-token");
        return profile;
    }

    // The profile is found under an ID made from the user, not from the address, so it stays in
    // place when the e-mail address changes.
    std::optional<DoubleChunk> profileChunk() const {
        return service->chunk(pool.id, makeDHTID(user).str(), ChunkTypeMainUserProfile);
    }

    // The address is hashed exactly as given, without trimming or changing case.
    std::optional<DoubleChunk> mappingChunk(const std::string& email) const {
        return service->chunk(pool.id, sha1Of(email), ChunkTypeEmailMapping);
    }

    // Uses getEmailMapping, which also returns mappings marked invalid; findEmailMapping would
    // refuse them. When the lookup fails, the failure is recorded and the mapping is returned
    // anyway.
    EmailToUserMapping storedMapping(const std::string& email) {
        EmailToUserMapping mapping;
        EXPECT_TRUE(manager.getEmailMapping(email, mapping)) << manager.lastError();
        return mapping;
    }

    // Puts a mapping into the pool as another machine would have stored it.
    void putMapping(const std::string& email, const EmailToUserMapping& mapping, std::int32_t version) {
        // The codec is bound to the pool and the chunk ID. Encoding yields the bytes to store and
        // the signature; the version passed in goes into the signature and is independent of any
        // version number inside the mapping.
        MetaChunkCodec codec(pool.id, sha1Of(email));
        std::istringstream plain(mapping.SerializeAsString());
        std::ostringstream encoded;
        DoubleChunk chunk;
        std::int32_t size = 0;
        // A failed assertion leaves only this helper, before anything is stored; the calling test
        // carries on.
        ASSERT_TRUE(codec.encode(plain, version, chunk.signature, encoded, size)) << codec.lastError();
        chunk.bytes = encoded.str();
        chunk.owner = kMappingOwner;
        chunk.replicationCount = -1;
        service->storeChunk(pool.id, sha1Of(email), ChunkTypeEmailMapping, chunk);
    }

    std::vector<RecordedRequest> requestsWith(const std::string& method) const {
        std::vector<RecordedRequest> found;
        for (auto& request : service->requests())
            if (request.method == method)
                found.push_back(std::move(request));
        return found;
    }

    std::unique_ptr<RegistrationServiceDouble> registration;
    DoublePool pool;
    UserID user{createRandomUuidString()};
    UserManager manager{VaultRingID()};
    const std::string address = freshAddress();
};

TEST_F(AccountChunksTest, ANewProfileLeavesTheProfileAndItsMappingAtVersionOne) {
    MainUserProfile profile = newProfile(address);
    ASSERT_TRUE(manager.storeNewUserProfile(profile)) << manager.lastError();
    // The manager writes the version into the caller's profile, which came in with 7.
    EXPECT_EQ(1, profile.version_number());
    EXPECT_EQ(2u, service->chunkCount());

    const auto stored = profileChunk();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(user.toString(), stored->owner);
    // The hash covers the bytes as stored, after encoding, not the serialized profile.
    EXPECT_EQ(sha1Of(stored->bytes) + ".1", stored->signature);
    EXPECT_EQ(-1, stored->replicationCount);
    for (const auto& put : requestsWith("PUT")) {
        EXPECT_EQ("-1", put.header("X-ReplicationCount"));
        EXPECT_FALSE(put.hasHeader("X-PreferredStorageLocations"));
    }

    const auto mapping = mappingChunk(address);
    ASSERT_TRUE(mapping.has_value());
    EXPECT_EQ(kMappingOwner, mapping->owner);
    EXPECT_EQ(1, signatureVersion(mapping->signature));
    const EmailToUserMapping decoded = storedMapping(address);
    EXPECT_EQ(address, decoded.emailaddress());
    EXPECT_EQ(user.toString(), decoded.userid());
    // A first mapping has no version number inside, although its signature says 1. One written by
    // an e-mail change carries the number in both places.
    EXPECT_FALSE(decoded.has_versionnumber());
    EXPECT_FALSE(decoded.has_invalid());

    // Drops the requests made while storing, so that the first GET found below belongs to this
    // lookup.
    service->clearRequests();
    MainUserProfile fetched;
    ASSERT_TRUE(manager.getUserProfile(user, fetched)) << manager.lastError();
    EXPECT_EQ(profile.SerializeAsString(), fetched.SerializeAsString());
    const auto gets = requestsWith("GET");
    ASSERT_FALSE(gets.empty());
    const RecordedRequest& get = gets.front();
    EXPECT_EQ("/vrapi/storage/" + pool.id.toString() + "/" + makeDHTID(user).str(), get.path);
    EXPECT_EQ("3", get.header("X-Type"));
    // When fetching, this header holds the chunk ID and not the hash and version that the stored
    // chunk is signed with.
    EXPECT_EQ(makeDHTID(user).str(), get.header("X-Signature"));
    EXPECT_EQ(user.toString(), get.header("X-Owner"));
    EXPECT_EQ("0", get.header("X-SearchDepth"));

    // Takes two steps: the address leads to the mapping, and the user ID in it leads to the
    // profile. The result must equal the one fetched by user.
    MainUserProfile byEmail;
    ASSERT_TRUE(manager.getUserProfileByEmail(address, byEmail)) << manager.lastError();
    EXPECT_EQ(profile.SerializeAsString(), byEmail.SerializeAsString());
}

TEST_F(AccountChunksTest, AddressesDifferingInCaseOrSpaceAreDifferentChunks) {
    // The second differs from the first in case only, the third from the second by a trailing
    // space.
    const std::string addresses[] = {"A@x.org", "a@x.org", "a@x.org "};
    for (const auto& email : addresses)
        EXPECT_EQ(sha1Of(email), dhtIDForEmail(email).str()) << "[" << email << "]";
    EXPECT_NE(dhtIDForEmail(addresses[0]), dhtIDForEmail(addresses[1]));
    EXPECT_NE(dhtIDForEmail(addresses[1]), dhtIDForEmail(addresses[2]));

    MainUserProfile profile = newProfile(addresses[0]);
    ASSERT_TRUE(manager.storeNewUserProfile(profile)) << manager.lastError();
    EmailToUserMapping mapping;
    EXPECT_FALSE(manager.findEmailMapping(addresses[1], mapping));
    EXPECT_FALSE(manager.findEmailMapping(addresses[2], mapping));
    EXPECT_TRUE(manager.findEmailMapping(addresses[0], mapping));
}

// Goes through the places where a lookup by address can end: no mapping, a mapping that was given
// up, and a mapping whose user has no profile. Each has its own error text.
TEST_F(AccountChunksTest, LookupsNameWhatIsMissing) {
    EmailToUserMapping mapping;
    MainUserProfile profile;
    EXPECT_FALSE(manager.getUserProfileByEmail(address, profile));
    EXPECT_EQ("failed to find user to profile mapping", manager.lastError());

    EmailToUserMapping givenUp;
    givenUp.set_emailaddress(address);
    givenUp.set_userid("");
    givenUp.set_invalid(true);
    putMapping(address, givenUp, 2);
    // The plain read succeeds on a mapping that was given up; only findEmailMapping looks at the
    // invalid mark.
    EXPECT_TRUE(manager.getEmailMapping(address, mapping));
    EXPECT_FALSE(manager.findEmailMapping(address, mapping));
    EXPECT_EQ("user mapping exists but is marked invalid", manager.lastError());

    const std::string orphan = freshAddress();
    EmailToUserMapping toNowhere;
    toNowhere.set_emailaddress(orphan);
    toNowhere.set_userid(user.toString());
    // No profile was stored for this user in this test, so the mapping is found and the lookup
    // fails one step later.
    putMapping(orphan, toNowhere, 1);
    EXPECT_FALSE(manager.getUserProfileByEmail(orphan, profile));
    EXPECT_EQ("failed to find user profile data", manager.lastError());
}

TEST_F(AccountChunksTest, UpdatesRaiseTheVersionAndSignItWithIt) {
    MainUserProfile profile = newProfile(address);
    ASSERT_TRUE(manager.storeNewUserProfile(profile)) << manager.lastError();
    // Storing left version 1, so the two updates give 2 and 3. The same profile object is passed
    // each time and comes back with the raised version, which the signature and a fresh fetch must
    // match.
    for (std::int32_t expected : {2, 3}) {
        profile.mutable_public_profile()->set_displayname("Name " + std::to_string(expected));
        ASSERT_TRUE(manager.updateUserProfile(user, profile)) << manager.lastError();
        EXPECT_EQ(expected, profile.version_number());
        EXPECT_EQ(expected, signatureVersion(profileChunk()->signature));
        MainUserProfile fetched;
        ASSERT_TRUE(manager.getUserProfile(user, fetched));
        EXPECT_EQ(expected, fetched.version_number());
        EXPECT_EQ("Name " + std::to_string(expected), fetched.public_profile().displayname());
    }
}

TEST_F(AccountChunksTest, AnEmailChangeMovesTheMappingAndRegistersTheNewAddress) {
    MainUserProfile profile = newProfile(address);
    ASSERT_TRUE(manager.storeNewUserProfile(profile)) << manager.lastError();
    const std::string newAddress = freshAddress();
    profile.mutable_public_profile()->set_emailaddress(newAddress);
    // The old address is passed separately because the profile already carries the new one.
    ASSERT_TRUE(manager.changeEmail(address, profile)) << manager.lastError();

    const EmailToUserMapping moved = storedMapping(newAddress);
    EXPECT_EQ(user.toString(), moved.userid());
    // Nothing was stored under the new address before, so its mapping starts at 1.
    EXPECT_EQ(1, moved.versionnumber());
    EXPECT_FALSE(moved.has_invalid());
    EXPECT_EQ(1, signatureVersion(mappingChunk(newAddress)->signature));

    MainUserProfile fetched;
    ASSERT_TRUE(manager.getUserProfile(user, fetched));
    EXPECT_EQ(newAddress, fetched.public_profile().emailaddress());
    // The token belonged to the old address and is removed by the change, which also raises the
    // profile from version 1 to 2.
    EXPECT_FALSE(fetched.private_profile().has_emailverificationtoken());
    EXPECT_EQ(2, fetched.version_number());

    // The old mapping is not deleted but overwritten: marked invalid, emptied of its user ID and
    // raised from version 1 to 2. Its chunk stays in the pool.
    const EmailToUserMapping old = storedMapping(address);
    EXPECT_TRUE(old.invalid());
    EXPECT_EQ("", old.userid());
    EXPECT_EQ(2, old.versionnumber());
    EXPECT_EQ(2, signatureVersion(mappingChunk(address)->signature));

    const auto registered = registration->requestsTo("/registration");
    ASSERT_EQ(1u, registered.size());
    // The quotes make sure that the address stands in the body as a whole JSON string, not as part
    // of a longer one.
    EXPECT_NE(std::string::npos, registered[0].body.find("\"" + newAddress + "\""));
    expectNoSecretsIn(trace, *registration, {"verified-token"});
}

TEST_F(AccountChunksTest, AnAddressGivenUpIsTakenAgainAtItsVersion) {
    MainUserProfile profile = newProfile(address);
    ASSERT_TRUE(manager.storeNewUserProfile(profile)) << manager.lastError();
    const std::string takenAgain = freshAddress();
    EmailToUserMapping givenUp;
    givenUp.set_emailaddress(takenAgain);
    givenUp.set_userid("");
    givenUp.set_versionnumber(3);
    givenUp.set_invalid(true);
    putMapping(takenAgain, givenUp, 3);

    profile.mutable_public_profile()->set_emailaddress(takenAgain);
    ASSERT_TRUE(manager.changeEmail(address, profile)) << manager.lastError();
    const EmailToUserMapping taken = storedMapping(takenAgain);
    // Taking over an invalid mapping keeps its version: 3 stays 3, in the mapping and in the
    // signature, and does not become 4. Only the user ID and the invalid mark change.
    EXPECT_EQ(3, taken.versionnumber());
    EXPECT_EQ(user.toString(), taken.userid());
    EXPECT_FALSE(taken.has_invalid());
    EXPECT_EQ(3, signatureVersion(mappingChunk(takenAgain)->signature));
}

TEST_F(AccountChunksTest, EmailChangesThatAreRefused) {
    MainUserProfile profile = newProfile(address);
    ASSERT_TRUE(manager.storeNewUserProfile(profile)) << manager.lastError();
    const std::size_t chunks = service->chunkCount();

    // The profile still carries the old address, so old and new are the same. A valid mapping
    // there counts as in use, even though it points to this very user.
    EXPECT_FALSE(manager.changeEmail(address, profile));
    EXPECT_EQ("cannot change e-mail address, in-use by another user profile", manager.lastError());

    profile.mutable_public_profile()->set_emailaddress(freshAddress());
    // Now the new address is free, but the one given as the old address has no mapping.
    EXPECT_FALSE(manager.changeEmail(freshAddress(), profile));
    EXPECT_EQ("error looking up original e-mail mapping", manager.lastError());
    EXPECT_EQ(chunks, service->chunkCount());
    // The chunk count alone would not show a profile overwritten in place; its signature still at
    // version 1 does.
    EXPECT_EQ(1, signatureVersion(profileChunk()->signature));
    EXPECT_TRUE(registration->requests().empty());
}

TEST_F(AccountChunksTest, AProfileWithoutItsPrivatePartIsNotStored) {
    MainUserProfile profile = newProfile(address);
    profile.clear_private_profile();
    EXPECT_FALSE(manager.storeNewUserProfile(profile));
    // The error names the missing field. Nothing at all is stored, so no mapping is left pointing
    // to a profile that does not exist.
    EXPECT_NE(std::string::npos, manager.lastError().find("private_profile")) << manager.lastError();
    EXPECT_EQ(0u, service->chunkCount());
}

TEST_F(AccountChunksTest, ARefusedPoolKeyReachesTheCaller) {
    manager = UserManager(VaultRingID(createRandomUuidString())); // a pool the service does not know
    MainUserProfile profile = newProfile(address);
    // A key that cannot be fetched is reported by an exception and not by a false result with
    // lastError, so callers have to handle both. Without the explicit failure, a call that
    // returned normally would pass.
    try {
        manager.storeNewUserProfile(profile);
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& e) {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(0u, e.message().rfind("Failed to retrieve cipher key - ", 0)) << e.message();
    }
}

TEST_F(AccountChunksTest, ARefusedStoreGivesTheCommandsError) {
    MainUserProfile profile = newProfile(address);
    // The codec's key request passes; the upload after it is refused.
    std::string key = hexEncode(pool.key);
    // Takes out the line breaks of the hex encoding, so the reply body is one unbroken run of
    // digits.
    key.erase(std::remove(key.begin(), key.end(), '\n'), key.end());
    // The replies are meant for the requests in this order. A further request ahead of the upload
    // would take the second reply and change what is tested.
    service->scriptReply(ScriptedReply::withBody(200, "application/binhex", key));
    service->scriptReply(ScriptedReply::jsonError(500, "disk full"));
    EXPECT_FALSE(manager.storeNewUserProfile(profile));
    // The text from the service's JSON error arrives unchanged, and the refused first upload
    // leaves neither profile nor mapping behind.
    EXPECT_EQ("disk full", manager.lastError());
    EXPECT_EQ(0u, service->chunkCount());
}

} // namespace
} // namespace zarv::test
