#pragma once

#include <boost/noncopyable.hpp>

#include <set>
#include <string>
#include <vector>

namespace zarv {

// An open folder descriptor, closed with the object (-1: none).
class FolderDescriptor : private boost::noncopyable {
public:
    FolderDescriptor() = default;
    explicit FolderDescriptor(int descriptor) : descriptor_(descriptor) {}
    FolderDescriptor(FolderDescriptor&& other) noexcept;
    FolderDescriptor& operator=(FolderDescriptor&& other) noexcept;
    ~FolderDescriptor();

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

// A restore's destination folder and the folders below it. The root's own
// path is the request's (or the folder that held the entry) and may pass
// through links; everything below it comes from catalog names and is reached
// one component at a time relative to its parent's descriptor, refused unless
// it is a real folder (never a link), so nothing is written outside the root.
class RestoreRoot : private boost::noncopyable {
public:
    // Opens the root, made with its missing parents (0700) when absent.
    explicit RestoreRoot(const std::string& path);

    bool valid() const { return root_.valid(); }
    const std::string& path() const { return path_; }

    // The path's components below the root; false unless the path is the
    // root or below it, in plain names.
    bool componentsOf(const std::string& path, std::vector<std::string>& components) const;

    // The path as the folders made below the root are noted: the root's
    // path and the components, each after one '/'.
    std::string noted(const std::string& path) const;

    // Opens the folder at the path below the root (one call when it exists),
    // making missing folders 0700 (noted in created) when create is set. On
    // failure an invalid descriptor, with the refused or failing component in
    // refused.
    FolderDescriptor openFolder(const std::string& path, bool create, std::set<std::string>* created,
                                std::string& refused) const;

private:
    std::string path_;
    FolderDescriptor root_;
};

} // namespace zarv
