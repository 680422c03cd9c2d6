// The schema fixes the bytes of stored profiles, ring records and pipe messages:
// these tests pin the registered descriptors to it.
#include "protocol/p2pstorage.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace {

// Every class in file order, each top-level message followed by its nested ones.
const std::vector<std::string> kMessagesInFileOrder = {
    "VRPP_InitRequest", "VRPP_InitResponse", "VRPP_ClientResponseAndChallenge", "VRPP_ServerResponse",
    "PlaintextAndDigest", "AuthenticationRequest", "AuthenticationResponse", "DataTypeLocations",
    "DataStorageNodeLocation", "DataLocations", "GetDataLocations", "VaultringInfo", "Vaultrings",
    "StorageNodeInfo", "StorageNodes", "MachineInfo", "MachineAndStorageNodesInfo", "VaultringProfile",
    "Credential", "Credentials", "LocalMachineProfile", "UserAccountRecovery", "MainUserProfile",
    "MainUserProfile.PublicUserProfile", "MainUserProfile.PrivateUserProfile", "EmailToUserMapping",
    "Restore", "MessageUI", "MetaChunkInfo", "MetaChunkManifest", "NameValuePair", "DBCipherProfile",
    "GetInventoryHashResponse", "GetInventoryResponse", "VerifyDHTMembershipRequest",
    "VerifyDHTMembershipResponse", "DHTIndexHash", "VerifyDHTIndexesRequest"};

// Returns null when no file is registered under exactly this name. The name carries no folder
// although the header is included from protocol/, so generating the code from another root
// directory would change it.
const FileDescriptor* schemaFile()
{
    return DescriptorPool::generated_pool()->FindFileByName("p2pstorage.proto");
}

// Visits the fields of the message itself, then descends into the types declared inside it. It
// follows nested declarations, not the types of message fields, so no field is visited twice.
void forEachField(const Descriptor* message, const auto& visit)
{
    for (int i = 0; i < message->field_count(); ++i)
        visit(message->field(i));
    for (int i = 0; i < message->nested_type_count(); ++i)
        forEachField(message->nested_type(i), visit);
}

// Runs the visitor over the whole schema in file order. The schema file must be registered, as the
// pointer is used directly.
void forEachField(const auto& visit)
{
    const FileDescriptor* file = schemaFile();
    for (int i = 0; i < file->message_type_count(); ++i)
        forEachField(file->message_type(i), visit);
}

}  // namespace

// A dependency, service, extension or file option would appear in the descriptor, so each is
// pinned to none.
TEST(ProtocolSchema, FileIsRegisteredWithoutFolderUnderItsPackageAndSetsNoOption)
{
    const FileDescriptor* file = schemaFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "p2pstorageprotocol");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->dependency_count(), 0);
    // Counts only enums declared at file level; the message type enum is nested inside MessageUI
    // and does not appear here.
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    // An options message with no bytes means that no option is set, whichever one it might be.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);

    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The encoded descriptor contains the names, numbers, labels and types, so a change that
    // alters its length is caught here even if the individual checks miss it. A deliberate schema
    // change usually means updating this number.
    EXPECT_EQ(proto.ByteSizeLong(), 3947u);
}

// Compares names and order with the table: 36 top-level messages plus the two nested in
// MainUserProfile give its 38 entries. Inserting or moving a message in the schema requires the
// same change in the table.
TEST(ProtocolSchema, PoolKnowsEveryMessageByFullNameInFileOrder)
{
    const FileDescriptor* file = schemaFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->message_type_count(), 36);

    std::vector<std::string> declared;
    for (int i = 0; i < file->message_type_count(); ++i) {
        const Descriptor* top = file->message_type(i);
        declared.push_back(top->name());
        for (int j = 0; j < top->nested_type_count(); ++j)
            declared.push_back(top->name() + "." + top->nested_type(j)->name());
    }
    EXPECT_EQ(declared, kMessagesInFileOrder);

    for (const std::string& name : kMessagesInFileOrder) {
        // Looks each name up separately, because being listed in the file and being found by full
        // name in the pool are different paths. Nested types are addressed with a dot after the
        // parent's name.
        const Descriptor* byName = DescriptorPool::generated_pool()->FindMessageTypeByName("p2pstorageprotocol." + name);
        ASSERT_NE(byName, nullptr) << name;
        EXPECT_EQ(byName->file(), file) << name;
    }
    // The C++ class joins parent and nested name with an underscore, while the registered full
    // name uses dots.
    EXPECT_EQ(p2pstorageprotocol::MainUserProfile_PrivateUserProfile::descriptor()->full_name(),
              "p2pstorageprotocol.MainUserProfile.PrivateUserProfile");
}

// Tallies labels and types over the whole schema with one visitor, so a changed field shifts at
// least one total even if it is not in the table of single fields below.
TEST(ProtocolSchema, FieldsAreNumberedFromOneWithoutGapsWithTabledLabelsAndTypes)
{
    int fields = 0, required = 0, optional = 0, repeated = 0, bytesFields = 0, stringFields = 0, repeatedStringFields = 0, explicitDefaults = 0;
    forEachField([&](const FieldDescriptor* field) {
        ++fields;
        // The index starts at 0 in each message and follows declaration order, so the third field
        // must have number 3. A gap or a reordered field breaks the equality from that point on.
        EXPECT_EQ(field->number(), field->index() + 1) << field->full_name();
        EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
        // The predicates yield bool, which adds as 0 or 1, so the sums are plain counts.
        required += field->is_required();
        optional += field->is_optional();
        repeated += field->is_repeated();
        bytesFields += field->type() == FieldDescriptor::TYPE_BYTES;
        stringFields += field->type() == FieldDescriptor::TYPE_STRING;
        repeatedStringFields += field->type() == FieldDescriptor::TYPE_STRING && field->is_repeated();
        explicitDefaults += field->has_default_value();
    });
    // The three label counts add up to the total, 70 + 27 + 17 = 114, so a new field changes the
    // total and one of them together.
    EXPECT_EQ(fields, 114);
    EXPECT_EQ(required, 70);
    EXPECT_EQ(optional, 27);
    EXPECT_EQ(repeated, 17);
    EXPECT_EQ(bytesFields, 30);
    EXPECT_EQ(stringFields, 40);
    EXPECT_EQ(repeatedStringFields, 1);
    // The single explicit default belongs to MessageUI.msg, as the next test confirms.
    EXPECT_EQ(explicitDefaults, 1);
}

// With 0 as the sole valid number, a parser built from this schema treats a msg of 1 as unknown.
// Adding a value would change that behaviour as well as this test.
TEST(ProtocolSchema, MessageTypeHasOnlyActivate)
{
    const auto* type = p2pstorageprotocol::MessageUI_MessageType_descriptor();
    ASSERT_EQ(type->value_count(), 1);
    EXPECT_EQ(type->value(0)->name(), "ACTIVATE");
    EXPECT_EQ(type->value(0)->number(), 0);
    EXPECT_TRUE(p2pstorageprotocol::MessageUI_MessageType_IsValid(0));
    EXPECT_FALSE(p2pstorageprotocol::MessageUI_MessageType_IsValid(1));

    const FieldDescriptor* msg = p2pstorageprotocol::MessageUI::descriptor()->FindFieldByName("msg");
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg->has_default_value());
    // The default is stated in the schema and is more than the implicit first value, which
    // has_default_value() above tells apart.
    EXPECT_EQ(msg->default_value_enum()->name(), "ACTIVATE");
}

// Fields that look alike but differ in type, label or letter case.
struct FieldCase {
    // Name relative to the package, with a dot for nested types, as in
    // MainUserProfile.PrivateUserProfile.
    const char* message;
    // Spelled as in the schema, including letter case: cipherKey and cipherkey are different
    // names, although the generated C++ accessors are lower case.
    const char* name;
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
};

// Makes GoogleTest show a row as message.field in its output instead of dumping the raw bytes of
// the struct.
void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.message << "." << c.name;
}

class ProtocolSchemaField : public testing::TestWithParam<FieldCase> {};

// Resolves the message and then the field by name and compares the three properties with the row.
// Both lookups return null for an unknown name, so they are asserted before use, and a typing
// error in the table shows up as a named failure.
TEST_P(ProtocolSchemaField, HasTabledNumberLabelAndType)
{
    const FieldCase& c = GetParam();
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("p2pstorageprotocol.") + c.message);
    ASSERT_NE(message, nullptr) << c.message;
    const FieldDescriptor* field = message->FindFieldByName(c.name);
    ASSERT_NE(field, nullptr) << c.message << "." << c.name;
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->label(), c.label);
    EXPECT_EQ(field->type(), c.type);
}

// Short aliases that keep each row of the table on one line.
constexpr auto Req = FieldDescriptor::LABEL_REQUIRED;
constexpr auto Opt = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto Rep = FieldDescriptor::LABEL_REPEATED;
constexpr auto Bytes = FieldDescriptor::TYPE_BYTES;
constexpr auto String = FieldDescriptor::TYPE_STRING;
constexpr auto Int32 = FieldDescriptor::TYPE_INT32;
constexpr auto Int64 = FieldDescriptor::TYPE_INT64;
constexpr auto Bool = FieldDescriptor::TYPE_BOOL;
constexpr auto Msg = FieldDescriptor::TYPE_MESSAGE;
constexpr auto Enum = FieldDescriptor::TYPE_ENUM;

// The rows sit close to fields that are easily confused: passphrase is a string in
// VaultringProfile but bytes in LocalMachineProfile, status is a number for a storage node but a
// string for a machine, and isPrivate is an int32 whereas spaceAvailable is a bool.
INSTANTIATE_TEST_SUITE_P(
    LikeFieldsDiffer, ProtocolSchemaField,
    testing::Values(
        FieldCase{"VaultringProfile", "password", 2, Req, String},
        FieldCase{"VaultringProfile", "passphrase", 3, Req, String},
        FieldCase{"VaultringProfile", "cipherKey", 4, Req, Bytes},
        FieldCase{"LocalMachineProfile", "passphrase", 2, Req, Bytes},
        FieldCase{"LocalMachineProfile", "certificate", 5, Req, Bytes},
        FieldCase{"MainUserProfile.PrivateUserProfile", "password", 1, Req, Bytes},
        FieldCase{"MainUserProfile.PrivateUserProfile", "cipherKey", 2, Req, Bytes},
        FieldCase{"MainUserProfile.PrivateUserProfile", "recovery", 4, Rep, Msg},
        FieldCase{"MainUserProfile.PrivateUserProfile", "emailVerificationToken", 5, Opt, String},
        FieldCase{"MainUserProfile", "version_number", 1, Req, Int32},
        FieldCase{"MainUserProfile", "public_profile", 3, Req, Msg},
        FieldCase{"Credential", "password", 3, Opt, String},
        FieldCase{"DataTypeLocations", "dhtID", 2, Rep, Bytes},
        FieldCase{"MetaChunkInfo", "dhtID", 1, Req, String},
        FieldCase{"MetaChunkInfo", "chunkType", 2, Req, Int32},
        FieldCase{"StorageNodeInfo", "type", 6, Req, Int32},
        FieldCase{"StorageNodeInfo", "capacity", 8, Req, Int64},
        FieldCase{"StorageNodeInfo", "isPrivate", 13, Req, Int32},
        FieldCase{"StorageNodeInfo", "isPortable", 14, Req, Int32},
        FieldCase{"StorageNodeInfo", "status", 16, Opt, Int32},
        FieldCase{"StorageNodeInfo", "spaceAvailable", 17, Opt, Bool},
        FieldCase{"MachineInfo", "status", 4, Req, String},
        FieldCase{"MachineInfo", "machineDHT_ID", 2, Req, String},
        FieldCase{"VaultringInfo", "ID", 1, Req, String},
        FieldCase{"VaultringInfo", "enabled", 3, Opt, Bool},
        FieldCase{"VRPP_ServerResponse", "accepted", 4, Opt, Bool},
        FieldCase{"VRPP_ServerResponse", "cipherkey", 6, Opt, Bytes},
        FieldCase{"EmailToUserMapping", "versionNumber", 3, Opt, Int32},
        FieldCase{"EmailToUserMapping", "invalid", 4, Opt, Bool},
        FieldCase{"AuthenticationRequest", "sessionID", 1, Opt, Bytes},
        FieldCase{"AuthenticationRequest", "vrpp_1", 2, Opt, Msg},
        FieldCase{"AuthenticationRequest", "vrpp_3", 3, Opt, Bytes},
        FieldCase{"AuthenticationResponse", "sessionID", 1, Req, Bytes},
        FieldCase{"AuthenticationResponse", "vrpp_2", 2, Opt, Msg},
        FieldCase{"AuthenticationResponse", "vrpp_4", 3, Opt, Bytes},
        FieldCase{"MessageUI", "msg", 1, Req, Enum},
        FieldCase{"MessageUI", "info", 2, Opt, String},
        FieldCase{"GetDataLocations", "storageNodeGUID", 1, Rep, String}),
    [](const testing::TestParamInfo<FieldCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so the dot
        // of a nested type has to go: the password row becomes
        // MainUserProfile_PrivateUserProfile_password. Names must also be unique, so a message and
        // field pair may appear only once in the table.
        std::string name = std::string(info.param.message) + "_" + info.param.name;
        for (char& ch : name)
            if (ch == '.')
                ch = '_';
        return name;
    });
