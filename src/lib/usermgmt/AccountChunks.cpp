// The members of UserManager that keep an account in the pool: its profile
// and e-mail mapping chunks.

#include "usermgmt/UserManager.h"

#include "network/ChunkCommands.h"
#include "protocol/p2pstorage.pb.h"
#include "usermgmt/MetaChunkCodec.h"
#include "usermgmt/registration/RegistrationClient.h"
#include "utils/CryptoUtils.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <sstream>

namespace zarv {

namespace {

// Handed to PutChunk where a replication count would go; storeChunk itself asks for none.
constexpr std::int32_t kNoReplicationCount = -1;

// A mapping without the field counts as version 1, which matches storeNewUserProfile: it stores at
// version 1 and leaves the field unset. An empty mapping gives 1 as well.
std::int32_t mappingVersion(const p2pstorageprotocol::EmailToUserMapping& mapping) {
    return mapping.has_versionnumber() ? mapping.versionnumber() : 1;
}

// An absent flag means live, since a new mapping is stored without it; changeEmail sets it when an
// address is given up.
bool isLive(const p2pstorageprotocol::EmailToUserMapping& mapping) {
    return !(mapping.has_invalid() && mapping.invalid());
}

// A chunk download that tells the service's "no such chunk" from any other failure.
class AccountChunkDownload : public network::backup::commands::GetChunk {
public:
    using GetChunk::GetChunk;

    // Notes the status and then lets the base class handle the error as usual. A request that
    // fails without a response leaves missing_ false, so it counts as a failure and not as an
    // absent chunk.
    bool handleError(Poco::Net::HTTPResponse& response, std::istream& body) override {
        missing_ = response.getStatus() == Poco::Net::HTTPResponse::HTTP_NOT_FOUND;
        return GetChunk::handleError(response, body);
    }

    bool missing() const { return missing_; }

private:
    bool missing_ = false;
};

} // namespace

// The address is hashed as passed, with no trimming or case folding here. Storing and looking up
// must therefore use the same spelling, or they reach different chunks.
DHTID dhtIDForEmail(const std::string& emailAddress) {
    std::string hex;
    sha1Hex(emailAddress, hex);
    return DHTID(hex);
}

// Downloads the chunk into memory, decodes it and parses it into message. Missing is reported for
// a "not found" answer alone; other failures give Failed, so that isAddressFree can tell an unused
// address from an unanswered question. lookupError_ receives the cause on each unsuccessful path.
// message is not touched before the decoding has succeeded, so after Missing it still holds what
// the caller put in.
UserManager::ChunkLookup UserManager::fetchChunk(const DHTID& dhtID, ChunkType type, const UserID& owner,
                                                const std::string& notFound, google::protobuf::MessageLite& message) {
    std::ostringstream fetched;
    AccountChunkDownload command(vaultringID_, dhtID, type, owner, dhtID.str(), fetched, GetChunkSearchDepthMetadata);
    if (!command.sendRequest()) {
        lastError_ = notFound;
        lookupError_ = command.lastError;
        return command.missing() ? ChunkLookup::Missing : ChunkLookup::Failed;
    }
    // Built from the same pool id and chunk id as in storeChunk; keep the two in step.
    MetaChunkCodec codec(vaultringID_, dhtID.str());
    std::istringstream encoded(fetched.str());
    std::ostringstream decoded;
    if (!codec.decode(encoded, decoded)) {
        lastError_ = codec.lastError();
        lookupError_ = codec.lastError();
        return ChunkLookup::Failed;
    }
    if (!message.ParseFromString(decoded.str())) {
        lookupError_ = "unable to parse the chunk";
        return ChunkLookup::Failed;
    }
    return ChunkLookup::Found;
}

// The counterpart of fetchChunk: serialize, encode, upload. version goes to the codec, apart from
// any version field inside message, so the caller has to keep the two equal.
bool UserManager::storeChunk(const DHTID& dhtID, ChunkType type, const UserID& owner, std::int32_t version,
                             const google::protobuf::MessageLite& message) {
    // Required fields are checked before serializing, which gives an error naming the absent ones
    // and keeps an incomplete message out of the pool.
    if (!message.IsInitialized()) {
        lastError_ = message.InitializationErrorString();
        return false;
    }
    std::istringstream plain(message.SerializeAsString());
    MetaChunkCodec codec(vaultringID_, dhtID.str());
    std::ostringstream encodedOut;
    std::string signature;
    std::int32_t size = 0;
    // Must finish before the upload command is built, since it fills the signature and the size
    // that PutChunk takes.
    if (!codec.encode(plain, version, signature, encodedOut, size)) {
        lastError_ = codec.lastError();
        return false;
    }
    std::istringstream encoded(encodedOut.str());
    network::backup::commands::PutChunk command(vaultringID_, dhtID, size, kNoReplicationCount, owner, signature, type,
                                                {}, encoded);
    if (!command.sendRequest()) {
        lastError_ = command.lastError;
        return false;
    }
    return true;
}

// The owner is wellKnownID(), as in the lookups: whoever looks up an address does not know the
// user id yet, the mapping is what yields it.
bool UserManager::storeEmailMapping(const std::string& emailAddress,
                                    const p2pstorageprotocol::EmailToUserMapping& mapping, std::int32_t version) {
    return storeChunk(dhtIDForEmail(emailAddress), ChunkTypeEmailMapping, wellKnownID(), version, mapping);
}

bool UserManager::getUserProfile(const UserID& userID, p2pstorageprotocol::MainUserProfile& profile) {
    return fetchChunk(makeDHTID(userID), ChunkTypeMainUserProfile, userID, "failed to find user profile data",
                      profile) == ChunkLookup::Found;
}

// Also returns a mapping that has been given up; callers that need a live one go through
// findEmailMapping.
bool UserManager::getEmailMapping(const std::string& emailAddress, p2pstorageprotocol::EmailToUserMapping& mapping) {
    return fetchChunk(dhtIDForEmail(emailAddress), ChunkTypeEmailMapping, wellKnownID(),
                      "failed to find user to profile mapping", mapping) == ChunkLookup::Found;
}

// True when the address has no mapping or one that was given up. mapping then tells which: empty
// in the first case, the old record in the second, and changeEmail takes its version number from
// it.
bool UserManager::isAddressFree(const std::string& emailAddress, const std::string& inUse,
                                p2pstorageprotocol::EmailToUserMapping& mapping) {
    switch (fetchChunk(dhtIDForEmail(emailAddress), ChunkTypeEmailMapping, wellKnownID(),
                       "failed to find user to profile mapping", mapping)) {
    case ChunkLookup::Missing:
        // fetchChunk left the message alone, so it is emptied to make mappingVersion give 1 and
        // not the version of something the caller had in it.
        mapping.Clear();
        return true;
    case ChunkLookup::Failed:
        // A lookup that failed says nothing: taking the address could take a live login.
        lastError_ = "cannot check e-mail address - " + lookupError_;
        return false;
    case ChunkLookup::Found:
        break;
    }
    if (isLive(mapping)) {
        lastError_ = inUse;
        return false;
    }
    return true;
}

// Refusing given-up mappings here is what stops an old address from leading to the account after a
// change of address.
bool UserManager::findEmailMapping(const std::string& emailAddress, p2pstorageprotocol::EmailToUserMapping& mapping) {
    if (!getEmailMapping(emailAddress, mapping))
        return false;
    if (!isLive(mapping)) {
        lastError_ = "user mapping exists but is marked invalid";
        return false;
    }
    return true;
}

// Two chunk lookups in a row: the address gives the user id, the user id gives the profile.
bool UserManager::getUserProfileByEmail(const std::string& emailAddress, p2pstorageprotocol::MainUserProfile& profile) {
    p2pstorageprotocol::EmailToUserMapping mapping;
    if (!findEmailMapping(emailAddress, mapping))
        return false;
    return getUserProfile(UserID(mapping.userid()), profile);
}

// Raises the version inside the profile and stores the chunk under that same number. The caller's
// object keeps the raised number even when the store fails.
bool UserManager::updateUserProfile(const UserID& userID, p2pstorageprotocol::MainUserProfile& profile) {
    profile.set_version_number(profile.version_number() + 1);
    return storeChunk(makeDHTID(userID), ChunkTypeMainUserProfile, userID, profile.version_number(), profile);
}

// Starts from 0 because updateUserProfile adds one, so a new profile is stored as version 1. The
// profile goes first: if its store fails, no mapping is left pointing to a profile that does not
// exist.
bool UserManager::storeNewUserProfile(p2pstorageprotocol::MainUserProfile& profile) {
    profile.set_version_number(0);
    if (!updateUserProfile(UserID(profile.public_profile().userguid()), profile))
        return false;
    p2pstorageprotocol::EmailToUserMapping mapping;
    mapping.set_emailaddress(profile.public_profile().emailaddress());
    mapping.set_userid(profile.public_profile().userguid());
    return storeEmailMapping(mapping.emailaddress(), mapping, 1);
}

// Expects profile to carry the new address already, and the old one separately. The new mapping is
// stored first, then the profile, and the old mapping is given up last, so a failure on the way
// leaves the old address still leading to the account. The two addresses must differ: a live
// mapping under the same address would be refused as in use.
bool UserManager::changeEmail(const std::string& oldEmail, p2pstorageprotocol::MainUserProfile& profile) {
    p2pstorageprotocol::EmailToUserMapping oldMapping;
    if (!getEmailMapping(oldEmail, oldMapping)) {
        lastError_ = "error looking up original e-mail mapping";
        return false;
    }
    const std::string newEmail = profile.public_profile().emailaddress();
    p2pstorageprotocol::EmailToUserMapping existing;
    if (!isAddressFree(newEmail, "cannot change e-mail address, in-use by another user profile", existing))
        return false;
    // An address given up is taken again at the version it was given up with
    // (1 when it has no mapping).
    const std::int32_t version = mappingVersion(existing);

    p2pstorageprotocol::EmailToUserMapping newMapping;
    newMapping.set_emailaddress(newEmail);
    newMapping.set_userid(profile.public_profile().userguid());
    newMapping.set_versionnumber(version);
    if (!storeEmailMapping(newEmail, newMapping, version))
        return false;

    // isVerified goes by this token, so clearing it makes the new address count as unverified. It
    // has to happen before the profile is stored.
    profile.mutable_private_profile()->clear_emailverificationtoken();
    if (!updateUserProfile(UserID(profile.public_profile().userguid()), profile))
        return false;

    // The record is kept and marked invalid, one version higher: a mapping without a version
    // number counts as 1 and is given up as 2.
    const std::int32_t givenUpVersion = mappingVersion(oldMapping) + 1;
    oldMapping.set_invalid(true);
    oldMapping.set_userid("");
    oldMapping.set_versionnumber(givenUpVersion);
    if (!storeEmailMapping(oldEmail, oldMapping, givenUpVersion))
        return false;

    // The result is ignored on purpose of the flow: the address is already changed, and
    // registerEmail can ask for the registration again.
    createEmailRegistration(newEmail);
    return true;
}

// A status other than OK and a Poco exception both end in false after a log entry, so a
// registration service that cannot be reached does not break the caller's operation.
bool UserManager::createEmailRegistration(const std::string& emailAddress) {
    try {
        if (requestEmailRegistration(emailAddress).status == Poco::Net::HTTPResponse::HTTP_OK)
            return true;
        logTrace("Unable to create email registration.");
    } catch (const Poco::Exception& exception) {
        logException(exception);
    }
    return false;
}

} // namespace zarv
