#include "fileprocessor/RestorePlan.h"

#include "utils/Identifiers.h"

#include <algorithm>
#include <cstring>

namespace zarv {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kUuidTextLength = 36;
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
    const std::string_view guid = std::string_view(texts).substr(0, target.guidLength());
    record_.clear();
    putLength(indexOf(folders_, target.destinationDirectory), record_);
    putLength(indexOf(roots_, target.root), record_);
    putLength(static_cast<std::uint32_t>(target.versionNum), record_);
    putLength(static_cast<std::uint32_t>(target.type), record_);
    record_.push_back(target.overwriteFiles ? 1 : 0);
    // Only the lower-case form is packed: the record keeps no case.
    std::optional<PackedGuidText> packed = packGuidText(guid);
    if (packed && packed->textCase != GuidTextCase::Lower)
        packed.reset();
    putLength(packed ? 0 : guid.size() + 1, record_);
    putLength(target.nameLength(), record_);
    putLength(texts.size() - guid.size() - target.nameLength(), record_);
    if (packed)
        record_.append(reinterpret_cast<const char*>(packed->bytes.data()), packed->bytes.size());
    else
        record_.append(guid);
    record_.append(texts, guid.size());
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
        appendGuidText(reinterpret_cast<const unsigned char*>(at), GuidTextCase::Lower, texts);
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
