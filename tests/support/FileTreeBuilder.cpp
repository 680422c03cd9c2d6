/*
 * Creates files, folders, links and FIFOs below a root folder and throws when one cannot be made.
 * Each content byte is a pure function of kind, seed and absolute offset, so contentAt can
 * recompute any slice of a generated file without reading it. Generated files are written through
 * that same function, block by block.
 */
#include "FileTreeBuilder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::test {

namespace {

constexpr std::uint64_t kMixedBlock = 65536;

std::uint64_t splitMix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Each 8-byte word of the stream is hashed from its index, and the offset picks a byte of it:
// offset 21 takes word 2, shifted right by 40 bits. The seed sits above bit 40, clear of the word
// index for offsets below 8 TiB.
char randomByte(std::uint32_t seed, std::uint64_t offset) {
    std::uint64_t word = splitMix((static_cast<std::uint64_t>(seed) << 40) ^ (offset / 8));
    return static_cast<char>(word >> ((offset % 8) * 8));
}

char textByte(std::uint32_t seed, std::uint64_t offset) {
    static const std::string line = "The quick brown fox jumps over the lazy dog; backup line ";
    const std::uint64_t lineLength = line.size() + 8;
    std::uint64_t lineNumber = offset / lineLength;
    std::uint64_t column = offset % lineLength;
    if (column < line.size())
        return line[column];
    if (column == lineLength - 1)
        return '\n';
    // A changing number makes the text realistic without hurting compression much.
    return static_cast<char>('0' + ((lineNumber + seed) >> ((column - line.size()) * 3)) % 10);
}

void check(bool ok, const std::string& what, const std::string& path) {
    if (!ok)
        throw std::runtime_error("FileTreeBuilder: cannot " + what + " " + path);
}

} // namespace

std::vector<std::uint64_t> FileTreeBuilder::policyEdgeSizes() {
    std::vector<std::uint64_t> sizes{0, 1};
    for (std::uint64_t edge : {kMiB, 10 * kMiB, 100 * kMiB}) {
        sizes.push_back(edge - 1);
        sizes.push_back(edge);
        sizes.push_back(edge + 1);
    }
    return sizes;
}

std::vector<std::string> FileTreeBuilder::oddNames() {
    return {"with blank.txt", "50%s %n.txt", "quote'and\"double.txt", "-leading-dash", "back\\slash",
            "\xc3\xa4\xc3\xb6\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac.txt", ".hidden", std::string(200, 'n')};
}

std::string FileTreeBuilder::contentAt(Content content, std::uint32_t seed, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t at = offset + i;
        // Mixed content starts with text: byte 65535 is still text, byte 65536 the first random
        // one.
        bool random = content == Content::Incompressible ||
                      (content == Content::Mixed && (at / kMixedBlock) % 2 == 1);
        bytes[i] = random ? randomByte(seed, at) : textByte(seed, at);
    }
    return bytes;
}

FileTreeBuilder::FileTreeBuilder(const std::string& root) : root_(root) {
    // The chmod that follows sets the mode even when the folder existed already or the umask
    // differs.
    Poco::File(root_).createDirectories();
    ::chmod(root_.c_str(), 0700);
}

std::string FileTreeBuilder::path(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
}

std::string FileTreeBuilder::prepare(const std::string& relative) const {
    std::string full = path(relative);
    std::size_t slash = full.find_last_of('/');
    // A slash at position 0 means the parent is the file system's root, which needs no creating.
    if (slash != std::string::npos && slash > 0)
        Poco::File(full.substr(0, slash)).createDirectories();
    return full;
}

std::string FileTreeBuilder::file(const std::string& relative, std::uint64_t size, Content content,
                                  std::uint32_t seed) const {
    std::string full = prepare(relative);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    check(out.good(), "create", full);
    constexpr std::uint64_t kBlock = 1 << 20;
    // The last block may be shorter: 2.5 MiB is written as 1, 1 and 0.5 MiB. Size 0 skips the loop
    // and leaves an empty file.
    for (std::uint64_t offset = 0; offset < size; offset += kBlock) {
        std::size_t length = static_cast<std::size_t>(std::min(kBlock, size - offset));
        std::string block = contentAt(content, seed, offset, length);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closing flushes the buffered bytes, so a late write error shows in the check only after it.
    out.close();
    check(!out.fail(), "write", full);
    return full;
}

std::string FileTreeBuilder::file(const std::string& relative, const std::string& bytes) const {
    std::string full = prepare(relative);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    check(!out.fail(), "write", full);
    return full;
}

std::string FileTreeBuilder::folder(const std::string& relative) const {
    std::string full = path(relative);
    Poco::File(full).createDirectories();
    return full;
}

// The target is stored as given and not looked up, so it may dangle; a relative one resolves from
// the link's own folder. An entry already at that path makes this throw.
std::string FileTreeBuilder::link(const std::string& relative, const std::string& target) const {
    std::string full = prepare(relative);
    check(::symlink(target.c_str(), full.c_str()) == 0, "link", full);
    return full;
}

std::string FileTreeBuilder::fifo(const std::string& relative) const {
    std::string full = prepare(relative);
    check(::mkfifo(full.c_str(), 0600) == 0, "make FIFO", full);
    return full;
}

} // namespace zarv::test
