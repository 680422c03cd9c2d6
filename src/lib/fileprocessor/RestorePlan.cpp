#include "fileprocessor/RestorePlan.h"

#include <algorithm>
#include <cstring>

namespace zarv {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kUuidTextLength = 36;
constexpr char kHexDigits[] = "0123456789abcdef";

bool isDash(std::size_t at) {
    return at == 8 || at == 13 || at == 18 || at == 23;
}

int hexValue(char digit) {
    const char* found = digit != '\0' ? std::strchr(kHexDigits, digit) : nullptr;
    return found ? static_cast<int>(found - kHexDigits) : -1;
}

// A GUID in the form ids are made in (lowercase, dashed) as its 16 bytes;
// false for any other text, which is kept as it is.
bool packUuid(const std::string& text, std::string& out) {
    if (text.size() != kUuidTextLength)
        return false;
    unsigned char bytes[16];
    std::size_t digits = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isDash(at)) {
            if (text[at] != '-')
                return false;
            continue;
        }
        const int value = hexValue(text[at]);
        if (value < 0)
            return false;
        bytes[digits / 2] = static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : bytes[digits / 2] | value);
        ++digits;
    }
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return true;
}

void unpackUuid(const char* bytes, std::string& out) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < 16; ++i) {
        if (isDash(out.size() - start))
            out.push_back('-');
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 15]);
    }
}

void putLength(std::size_t length, std::string& out) {
    do {
        out.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
        length >>= 7;
    } while (length != 0);
}

std::size_t takeLength(const char*& at) {
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return length;
    }
}

} // namespace

void RestoreTargetList::keep(const std::string& record) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < record.size()) {
        // A long record has a block of its own.
        const std::size_t size = std::max(kBlockSize, record.size());
        blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), 0, size});
    }
    Block& block = blocks_.back();
    std::memcpy(block.bytes.get() + block.used, record.data(), record.size());
    block.used += record.size();
}

// The targets of a folder come one after another: a text like the last one kept is that one.
std::size_t RestoreTargetList::indexOf(std::vector<SharedText>& kept, const SharedText& text) {
    if (kept.empty() || kept.back() != text)
        kept.push_back(text);
    return kept.size() - 1;
}

// A record: the folder's and the root's index, the version number, the type,
// whether to overwrite, the GUID's length (0: the GUID as 16 bytes), the
// name's and the new name's, then the three texts.
void RestoreTargetList::push_back(const RestoreTarget& target) {
    const std::string& texts = target.texts();
    const std::string guid = texts.substr(0, target.guidLength());
    record_.clear();
    putLength(indexOf(folders_, target.destinationDirectory), record_);
    putLength(indexOf(roots_, target.root), record_);
    putLength(static_cast<std::uint32_t>(target.versionNum), record_);
    putLength(static_cast<std::uint32_t>(target.type), record_);
    record_.push_back(target.overwriteFiles ? 1 : 0);
    std::string packedGuid;
    const bool packed = packUuid(guid, packedGuid);
    putLength(packed ? 0 : guid.size() + 1, record_);
    putLength(target.nameLength(), record_);
    putLength(texts.size() - guid.size() - target.nameLength(), record_);
    record_.append(packed ? packedGuid : guid).append(texts, guid.size());
    keep(record_);
    ++size_;
}

RestoreTarget RestoreTargetList::front() const {
    const char* at = blocks_.front().bytes.get();
    return read(at);
}

RestoreTarget RestoreTargetList::read(const char*& at) const {
    const std::size_t folder = takeLength(at);
    const std::size_t root = takeLength(at);
    const auto versionNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(takeLength(at)));
    const auto type = static_cast<data::FileInfo::Types>(static_cast<std::uint32_t>(takeLength(at)));
    const bool overwriteFiles = *at++ != 0;
    const std::size_t guidMark = takeLength(at);
    const std::size_t nameLength = takeLength(at);
    const std::size_t newNameLength = takeLength(at);
    std::string texts;
    if (guidMark == 0) {
        texts.reserve(kUuidTextLength + nameLength + newNameLength);
        unpackUuid(at, texts);
        at += 16;
    } else {
        texts.assign(at, guidMark - 1);
        at += guidMark - 1;
    }
    const std::size_t guidLength = texts.size();
    texts.append(at, nameLength + newNameLength);
    at += nameLength + newNameLength;
    return {std::move(texts), guidLength, nameLength, versionNum, overwriteFiles, type, folders_[folder], roots_[root]};
}

} // namespace zarv
