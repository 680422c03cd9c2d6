#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::test {

// Builds a tree of files for the backup engine's tests below a root folder:
// files of exact sizes with reproducible content, nested and empty folders,
// links (also dangling ones), FIFOs and oddly named entries. Every method
// takes a path relative to the root, creates missing parent folders and
// returns the absolute path.
class FileTreeBuilder {
public:
    enum class Content {
        Compressible,   // text lines, deflates to a small fraction
        Incompressible, // pseudo-random bytes
        Mixed,          // 64 KiB of each in turn
    };

    static constexpr std::uint64_t kMiB = 1048576;
    // The sizes at which the chunk policy changes (Small, Medium, Large,
    // XLarge), with the sizes one byte either side of each boundary.
    static std::vector<std::uint64_t> policyEdgeSizes();
    // Names that trip naive path handling: blanks, percent signs, quotes, a
    // leading dash, a backslash, non-ASCII UTF-8, a very long name.
    static std::vector<std::string> oddNames();

    // The content of a file made with (content, seed) between offset and
    // offset + length, computed without the file (for checking slices).
    static std::string contentAt(Content content, std::uint32_t seed, std::uint64_t offset, std::size_t length);

    explicit FileTreeBuilder(const std::string& root);

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const;

    // Written in blocks, so sizes of hundreds of MiB cost no memory.
    std::string file(const std::string& relative, std::uint64_t size, Content content = Content::Incompressible,
                     std::uint32_t seed = 1) const;
    std::string file(const std::string& relative, const std::string& bytes) const;
    std::string folder(const std::string& relative) const;
    std::string link(const std::string& relative, const std::string& target) const;
    std::string fifo(const std::string& relative) const;

private:
    std::string prepare(const std::string& relative) const;

    std::string root_;
};

} // namespace zarv::test
