/*
 * Checks how the generated p2pstorage messages encode, parse and fail, using protobuf reflection
 * to run the broad rules over all message classes of the schema file. Those sweeps list the types
 * with allMessageTypes, create instances with newMessage and give them content with fillComplete
 * before comparing the buffer, string and stream paths. Parameterized cases then remove one
 * required field inside an element or sub-message. The remaining tests use single classes to pin
 * exact bytes, defaults, merging and the handling of unknown or broken input.
 */
#include "protocol/p2pstorage.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
namespace pp = p2pstorageprotocol;

namespace {

// Walks the file in declaration order and puts each top-level type before its directly nested
// ones, so MainUserProfile comes before its public and private profile types. Types nested two
// levels down would not be collected.
std::vector<const Descriptor*> allMessageTypes()
{
    std::vector<const Descriptor*> types;
    // Any message class of the schema would do here, since its descriptor only serves to reach the
    // file that declares them all.
    const auto* file = pp::VaultringProfile::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) {
        types.push_back(file->message_type(i));
        for (int j = 0; j < file->message_type(i)->nested_type_count(); ++j)
            types.push_back(file->message_type(i)->nested_type(j));
    }
    return types;
}

// The factory keeps ownership of the prototype, while New() hands over a fresh empty object, so
// only the latter may go into the unique_ptr. The type has to come from the generated pool, the
// one this factory serves.
std::unique_ptr<Message> newMessage(const Descriptor* type)
{
    return std::unique_ptr<Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Sets every field (two elements for repeated ones) to a value distinct from its
// default; bytes values carry a NUL and a byte that is not UTF-8.
void fillComplete(Message& message, int depth = 0)
{
    const Descriptor* type = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        const int copies = field->is_repeated() ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            // Depth, field index and copy number land in different decimal places, which keeps the
            // values apart: the second element of the field at index 2, one level down, gets 1 *
            // 1000 + 2 * 10 + 1 + 1 = 1022.
            const int seed = depth * 1000 + i * 10 + c + 1;
            const std::string text = field->name() + "-" + std::to_string(seed);
            switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                // Singular fields get a negative number, which protobuf writes as a ten-byte
                // varint, while repeated ones stay positive. The branch is needed because
                // reflection does not accept a Set call on a repeated field.
                field->is_repeated() ? reflection->AddInt32(&message, field, seed) : reflection->SetInt32(&message, field, -seed);
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                // Adding 2^40 moves the value out of the 32-bit range, so a truncation would show
                // up in a round trip. The int64, bool and enum branches call Set only and
                // therefore serve singular fields.
                reflection->SetInt64(&message, field, (int64_t{1} << 40) + seed);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                reflection->SetBool(&message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_ENUM:
                // ACTIVATE is the sole value of this enum, so setting it changes the field's
                // presence but not what its getter returns.
                reflection->SetEnumValue(&message, field, pp::MessageUI::ACTIVATE);
                break;
            case FieldDescriptor::CPPTYPE_STRING: {
                // The length 2 is passed explicitly because the leading NUL would otherwise end
                // the literal at once and drop both bytes.
                const std::string value = field->type() == FieldDescriptor::TYPE_BYTES ? text + std::string("\0\xff", 2) : text;
                field->is_repeated() ? reflection->AddString(&message, field, value) : reflection->SetString(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Fills sub-messages completely as well, so required fields further down are
                // present too. The recursion ends only because no message type contains itself,
                // directly or through another; a recursive schema type would never finish here.
                fillComplete(field->is_repeated() ? *reflection->AddMessage(&message, field)
                                                  : *reflection->MutableMessage(&message, field),
                             depth + 1);
                break;
            default:
                // FAIL records the failure and returns from this call only, which requires the
                // function to return void.
                FAIL() << "field type not covered: " << field->full_name();
            }
        }
    }
}

// Sizes the buffer with ByteSizeLong, so the write has exactly the room it needs. A failed write
// is recorded as a test failure, but the buffer is still returned.
std::string serializeThroughBuffer(const Message& message)
{
    std::string buffer(message.ByteSizeLong(), '\0');
    EXPECT_TRUE(message.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())));
    return buffer;
}

// Covers the stream path of the parser, which has to report the same result as parsing from
// memory.
bool parseThroughStream(Message& message, const std::string& bytes)
{
    std::istringstream in(bytes);
    return message.ParseFromIstream(&in);
}

// The classes that declare no required field, directly or in a singular sub-message.
const std::set<std::string> kParseFromEmpty = {
    "VRPP_InitRequest", "VRPP_InitResponse", "VRPP_ClientResponseAndChallenge", "VRPP_ServerResponse",
    "AuthenticationRequest", "DataLocations", "GetDataLocations", "Vaultrings", "StorageNodes",
    "DBCipherProfile", "GetInventoryResponse", "VerifyDHTMembershipRequest", "VerifyDHTMembershipResponse",
    "VerifyDHTIndexesRequest"};

}  // namespace

// Uses the string form as the reference: the buffer and stream writers must match it byte for
// byte, and each of the three parsers must rebuild an equal message from it.
TEST(ProtocolMessages, EveryClassRoundTripsThroughBufferStringAndStream)
{
    for (const Descriptor* type : allMessageTypes()) {
        SCOPED_TRACE(type->full_name());
        auto original = newMessage(type);
        fillComplete(*original);
        // Guards the steps below, because the whole-message writers throw when a required field is
        // missing.
        ASSERT_TRUE(original->IsInitialized());

        const std::string bytes = original->SerializeAsString();
        EXPECT_EQ(serializeThroughBuffer(*original), bytes);
        std::ostringstream out;
        ASSERT_TRUE(original->SerializeToOstream(&out));
        EXPECT_EQ(out.str(), bytes);

        auto fromArray = newMessage(type);
        ASSERT_TRUE(fromArray->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_TRUE(MessageDifferencer::Equals(*fromArray, *original));

        auto fromString = newMessage(type);
        ASSERT_TRUE(fromString->ParseFromString(bytes));
        EXPECT_TRUE(MessageDifferencer::Equals(*fromString, *original));

        auto fromStream = newMessage(type);
        ASSERT_TRUE(parseThroughStream(*fromStream, bytes));
        EXPECT_TRUE(MessageDifferencer::Equals(*fromStream, *original));
    }
}

// Takes one required field at a time out of an otherwise complete message, so a rejected parse can
// be traced to that field alone.
TEST(ProtocolMessages, ParsingFailsWhenAnyRequiredFieldIsMissing)
{
    for (const Descriptor* type : allMessageTypes()) {
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            if (!field->is_required())
                continue;
            SCOPED_TRACE(field->full_name());
            auto message = newMessage(type);
            fillComplete(*message);
            message->GetReflection()->ClearField(message.get(), field);

            std::string bytes;
            // The partial writer is needed because the message is deliberately incomplete and the
            // ordinary ones would throw.
            ASSERT_TRUE(message->SerializePartialToString(&bytes));

            auto parsed = newMessage(type);
            EXPECT_FALSE(parsed->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            // Reusing the object is fine: the ParseFrom calls clear the message before reading, so
            // nothing is left over from the first attempt.
            EXPECT_FALSE(parseThroughStream(*parsed, bytes));
        }
    }
}

TEST(ProtocolMessages, EmptyInputParsesExactlyForClassesWithoutRequiredFields)
{
    for (const Descriptor* type : allMessageTypes()) {
        SCOPED_TRACE(type->full_name());
        auto message = newMessage(type);
        // The lookup uses the short name, so a nested type is searched for as PrivateUserProfile,
        // without its parent. Adding a required field to a listed class, or a new class without
        // any, means updating the set.
        const bool expected = kParseFromEmpty.count(type->name()) != 0;
        EXPECT_EQ(message->ParseFromArray("", 0), expected);
        EXPECT_EQ(parseThroughStream(*message, ""), expected);
    }
}

// Holds a factory instead of a message, so each message is built only when its test runs, and the
// case stays copyable for testing::Values, which a unique_ptr member would prevent.
struct IncompleteCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its output, so it
// must stay in the same namespace as IncompleteCase.
void PrintTo(const IncompleteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProtocolIncompleteSubMessage : public testing::TestWithParam<IncompleteCase> {};

// Shows that the required-field check descends into sub-messages and repeated elements: the bytes
// are well formed, yet both parsers must return false.
TEST_P(ProtocolIncompleteSubMessage, FailsToParse)
{
    const auto message = GetParam().make();
    const std::string bytes = message->SerializePartialAsString();
    // New() on the built message yields an empty one of the same concrete class, so the test body
    // needs no knowledge of the type.
    auto parsed = std::unique_ptr<Message>(message->New());
    EXPECT_FALSE(parsed->ParseFromString(bytes));
    EXPECT_FALSE(parseThroughStream(*parsed, bytes));
}

INSTANTIATE_TEST_SUITE_P(
    RequiredFieldsOfElementsAndSubMessages, ProtocolIncompleteSubMessage,
    testing::Values(
        IncompleteCase{"VaultringInfoWithoutName",
                       [] {
                           // Vaultrings itself has no required field and parses from empty input,
                           // so the failure can come only from the element, which has nothing but
                           // its ID set.
                           auto rings = std::make_unique<pp::Vaultrings>();
                           rings->add_vaultrings()->set_id("ring");
                           return rings;
                       }},
        IncompleteCase{"PrivateProfileWithoutSalt",
                       [] {
                           auto profile = std::make_unique<pp::MainUserProfile>();
                           fillComplete(*profile);
                           // The mutable accessor returns the sub-message already filled above, so
                           // the salt is the one thing missing.
                           profile->mutable_private_profile()->clear_salt();
                           return profile;
                       }},
        IncompleteCase{"RecoveryWithoutAnswer",
                       [] {
                           auto profile = std::make_unique<pp::MainUserProfile>();
                           fillComplete(*profile);
                           // Index 1 is the second of the two elements that fillComplete adds, so
                           // the check must go beyond the first element and two levels down.
                           profile->mutable_private_profile()->mutable_recovery(1)->clear_encrypted_answer();
                           return profile;
                       }},
        IncompleteCase{"StorageNodeWithoutType",
                       [] {
                           auto info = std::make_unique<pp::MachineAndStorageNodesInfo>();
                           fillComplete(*info);
                           info->mutable_storagenodes()->mutable_storagenodes(0)->clear_type();
                           return info;
                       }},
        IncompleteCase{"CredentialWithoutUsername",
                       [] {
                           auto credentials = std::make_unique<pp::Credentials>();
                           fillComplete(*credentials);
                           credentials->mutable_credentials(0)->clear_username();
                           return credentials;
                       }}),
    [](const testing::TestParamInfo<IncompleteCase>& info) { return std::string(info.param.name); });

// The counterpart to the failing cases: what is left out here is optional, repeated or an empty
// sub-message, and parsing must still succeed. The writes use SerializeAsString, which would throw
// if something required were missing.
TEST(ProtocolMessages, OptionalAndEmptyPartsMayBeAbsent)
{
    pp::StorageNodeInfo node;
    fillComplete(node);
    node.clear_status();
    node.clear_spaceavailable();
    pp::StorageNodeInfo parsedNode;
    EXPECT_TRUE(parsedNode.ParseFromString(node.SerializeAsString()));

    pp::MachineAndStorageNodesInfo info;
    fillComplete(*info.mutable_machine());
    // Calling the mutable accessor is enough to mark the sub-message as present, even though it
    // stays empty and the returned pointer is ignored.
    info.mutable_storagenodes();
    pp::MachineAndStorageNodesInfo parsedInfo;
    EXPECT_TRUE(parsedInfo.ParseFromString(info.SerializeAsString()));

    pp::MainUserProfile profile;
    fillComplete(profile);
    profile.mutable_private_profile()->clear_recovery();
    profile.mutable_private_profile()->clear_emailverificationtoken();
    pp::MainUserProfile parsedProfile;
    EXPECT_TRUE(parsedProfile.ParseFromString(profile.SerializeAsString()));
    EXPECT_FALSE(parsedProfile.private_profile().has_emailverificationtoken());

    pp::AuthenticationRequest request;
    // An empty but present sub-message still takes two bytes, the key 0x12 (field 2,
    // length-delimited) and the length 0, which is how its presence survives the round trip.
    request.mutable_vrpp_1();
    pp::AuthenticationRequest parsedRequest;
    EXPECT_TRUE(parsedRequest.ParseFromString(request.SerializeAsString()));
    EXPECT_TRUE(parsedRequest.has_vrpp_1());
}

// Getters return a default for an absent field, so only the has_ methods can tell an unset field
// from one explicitly set to that default.
TEST(ProtocolMessages, AbsentFieldsReadTheirDefaults)
{
    pp::EmailToUserMapping mapping;
    mapping.set_emailaddress("a@example.org");
    mapping.set_userid("user");
    pp::EmailToUserMapping parsed;
    ASSERT_TRUE(parsed.ParseFromString(mapping.SerializeAsString()));
    EXPECT_FALSE(parsed.has_versionnumber());
    EXPECT_EQ(parsed.versionnumber(), 0);
    EXPECT_FALSE(parsed.has_invalid());
    EXPECT_FALSE(parsed.invalid());

    pp::MessageUI message;
    EXPECT_FALSE(message.has_msg());
    EXPECT_EQ(message.msg(), pp::MessageUI::ACTIVATE);
    EXPECT_EQ(message.info(), "");

    pp::MainUserProfile profile;
    EXPECT_FALSE(profile.has_public_profile());
    // Reading an absent sub-message returns the shared default instance, hence the comparison of
    // addresses. The mutable call below gives the profile an object of its own.
    EXPECT_EQ(&profile.public_profile(), &pp::MainUserProfile_PublicUserProfile::default_instance());
    profile.mutable_public_profile();
    EXPECT_TRUE(profile.has_public_profile());
    EXPECT_NE(&profile.public_profile(), &pp::MainUserProfile_PublicUserProfile::default_instance());

    pp::VRPP_ServerResponse response;
    EXPECT_FALSE(response.accepted());
    EXPECT_EQ(response.cipherkey(), "");
}

TEST(ProtocolMessages, SecretStoreProfileFitsABufferOfItsComputedSizeOnly)
{
    pp::VaultringProfile profile;
    profile.set_vaultringid("ring-id");
    profile.set_password("pw");
    profile.set_passphrase("phrase");
    // The array has no terminator, so sizeof key is exactly 4, and the size must be passed along
    // because the first byte is NUL.
    const char key[] = {'\0', '\x01', '\xfe', '\xff'};
    profile.set_cipherkey(key, sizeof key);

    std::vector<char> buffer(profile.ByteSizeLong());
    ASSERT_TRUE(profile.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())));
    // One byte too few makes the write return false instead of throwing, since the message itself
    // is complete.
    EXPECT_FALSE(profile.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()) - 1));

    pp::VaultringProfile parsed;
    ASSERT_TRUE(parsed.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())));
    EXPECT_EQ(parsed.cipherkey(), std::string(key, sizeof key));
    EXPECT_EQ(parsed.vaultringid(), "ring-id");
}

// The runtime checks required fields before every whole-message write and
// throws rather than emit a record that could never be read back; only the
// partial writers emit it.
TEST(ProtocolMessages, IncompleteProfileIsWrittenOnlyByThePartialWriters)
{
    pp::VaultringProfile profile;
    profile.set_vaultringid("ring-id");
    profile.set_password("pw");
    profile.set_passphrase("phrase");

    // The size can be computed for an incomplete message as well; it counts only the fields that
    // are set.
    std::vector<char> buffer(profile.ByteSizeLong());
    std::ostringstream out;
    EXPECT_THROW(profile.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())), google::protobuf::FatalException);
    EXPECT_THROW(profile.SerializeAsString(), google::protobuf::FatalException);
    EXPECT_THROW(profile.SerializeToOstream(&out), google::protobuf::FatalException);

    ASSERT_TRUE(profile.SerializePartialToArray(buffer.data(), static_cast<int>(buffer.size())));
    pp::VaultringProfile parsed;
    EXPECT_FALSE(parsed.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())));
    // The required-field check runs after decoding, so a failed parse still leaves the fields it
    // has read in the message.
    EXPECT_EQ(parsed.vaultringid(), "ring-id");
}

// Keys are (number << 3) | wire type: 0x08 is field 1 as a varint and 0x12 is field 2 with a
// length, here 2 for "hi". The zero value of msg is written too, because proto2 writes a field
// that is set even when it equals its default.
TEST(ProtocolMessages, ActivateMessageHasItsFixedEncoding)
{
    pp::MessageUI message;
    message.set_msg(pp::MessageUI::ACTIVATE);
    EXPECT_EQ(message.SerializeAsString(), std::string("\x08\x00", 2));
    message.set_info("hi");
    EXPECT_EQ(message.SerializeAsString(), std::string("\x08\x00\x12\x02hi", 6));
}

TEST(ProtocolMessages, StatusAndSpaceAvailableUseTwoByteKeysAfterTheRequiredFields)
{
    pp::StorageNodeInfo node;
    fillComplete(node);
    node.clear_status();
    node.clear_spaceavailable();
    const std::string withoutOptional = node.SerializeAsString();
    node.set_status(3);
    node.set_spaceavailable(true);
    // Field 16 as a varint has the key 16 << 3 = 128, which no longer fits in seven bits and
    // becomes 80 01; field 17 gives 136, or 88 01. Plain appending works because these two numbers
    // come after the required ones.
    EXPECT_EQ(node.SerializeAsString(), withoutOptional + std::string("\x80\x01\x03\x88\x01\x01", 6));
}

// The msg field is a varint while the Restore fields set here are length-delimited, so neither
// message can supply what the other requires, even where field numbers coincide.
TEST(ProtocolMessages, PipeMessagesDoNotParseAsEachOther)
{
    pp::MessageUI activate;
    activate.set_msg(pp::MessageUI::ACTIVATE);
    const std::string activateBytes = activate.SerializeAsString();
    pp::Restore restore;
    EXPECT_FALSE(restore.ParseFromArray(activateBytes.data(), static_cast<int>(activateBytes.size())));

    pp::Restore restoreRequest;
    restoreRequest.set_filepath("/a/b");
    restoreRequest.set_vaultringid("ring");
    const std::string restoreBytes = restoreRequest.SerializeAsString();
    pp::MessageUI parsed;
    EXPECT_FALSE(parsed.ParseFromArray(restoreBytes.data(), static_cast<int>(restoreBytes.size())));
    EXPECT_FALSE(parsed.has_msg());
}

// proto2 does not store an enum number it does not know in the field but keeps it among the
// unknown fields. A required msg therefore counts as missing, while a partial parse succeeds and
// writes the same bytes back.
TEST(ProtocolMessages, UnknownMessageTypeNumberIsKeptButLeavesMsgMissing)
{
    const std::string bytes("\x08\x01", 2);
    pp::MessageUI message;
    EXPECT_FALSE(message.ParseFromString(bytes));
    EXPECT_FALSE(message.has_msg());
    ASSERT_TRUE(message.ParsePartialFromString(bytes));
    EXPECT_EQ(message.SerializePartialAsString(), bytes);
}

TEST(ProtocolMessages, UnknownFieldsAndMismatchedWireTypesAreWrittenBackAfterKnownFields)
{
    // Field 1 as a varint (declared bytes), then an unknown field 9 as a string.
    const std::string unknown("\x08\x05\x4a\x01z", 5);
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x03 escape.
    const std::string known("\x12\x03" "abc", 5);
    pp::VRPP_InitRequest request;
    ASSERT_TRUE(request.ParseFromString(unknown + known));
    EXPECT_FALSE(request.has_id_client());
    EXPECT_EQ(request.encdhpub(), "abc");
    // Known fields are written first and unknown ones after them in their original order, so the
    // output is not the input order.
    EXPECT_EQ(request.SerializeAsString(), known + unknown);
}

TEST(ProtocolMessages, LaterOccurrencesOverrideScalarsAndMergeIntoSubMessages)
{
    pp::AuthenticationRequest first;
    first.set_sessionid("one");
    first.mutable_vrpp_1()->set_id_client("client");
    first.mutable_vrpp_1()->set_encdhpub("old");
    pp::AuthenticationRequest second;
    second.set_sessionid("two");
    second.mutable_vrpp_1()->set_encdhpub("new");

    pp::AuthenticationRequest parsed;
    // Parsing two joined encodings acts like merging the messages: the later sessionid replaces
    // the first, while vrpp_1 keeps id_client from the first and takes encdhpub from the second.
    ASSERT_TRUE(parsed.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
    EXPECT_EQ(parsed.sessionid(), "two");
    EXPECT_EQ(parsed.vrpp_1().id_client(), "client");
    EXPECT_EQ(parsed.vrpp_1().encdhpub(), "new");
}

TEST(ProtocolMessages, StringFieldsCarryAnyBytesUnchanged)
{
    // C3 announces a two-byte UTF-8 sequence that 28 does not continue, FF never occurs in UTF-8,
    // and the NUL makes the explicit length 5 necessary.
    const std::string notUtf8("\xc3\x28\xff\x00x", 5);
    pp::Restore restore;
    restore.set_filepath(notUtf8);
    restore.set_vaultringid("ring");
    pp::Restore parsed;
    ASSERT_TRUE(parsed.ParseFromString(restore.SerializeAsString()));
    EXPECT_EQ(parsed.filepath(), notUtf8);
    EXPECT_EQ(parsed.SerializeAsString(), restore.SerializeAsString());
}

TEST(ProtocolMessages, MalformedInputFailsToParse)
{
    // This class has no required fields, so each failure below must come from the malformed bytes
    // themselves.
    pp::AuthenticationRequest request;
    EXPECT_FALSE(request.ParseFromString(std::string("\x0a\x05" "ab", 4)));  // length beyond the input
    EXPECT_FALSE(request.ParseFromString(std::string("\x0e", 1)));           // wire type 6
    EXPECT_FALSE(request.ParseFromString(std::string("\x0c", 1)));           // end-group key
    std::istringstream cut(std::string("\x0a\x05" "ab", 4));
    EXPECT_FALSE(request.ParseFromIstream(&cut));
}

TEST(ProtocolMessages, CopyOntoItselfChangesNothing)
{
    pp::Credentials credentials;
    fillComplete(credentials);
    const std::string before = credentials.SerializeAsString();
    // Copying normally clears the target first, which would wipe the source here; CopyFrom must
    // notice that both are the same object.
    credentials.CopyFrom(credentials);
    EXPECT_EQ(credentials.SerializeAsString(), before);
}
