/*
 * Opens, and when asked makes, the folders a restore writes into, holding each step below one
 * root. The constructor walks the root's own path from "/" and keeps the last descriptor;
 * openFolder resolves later paths against it, first in one kernel call and, if that fails,
 * component by component. Only the walk makes missing folders and finds the component to report.
 */
#include "fileprocessor/RestoreRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace zarv {

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The parts "." and ".." are passed on as
// they stand, and componentsOf refuses them below the root.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// The folder of that name in the parent, made 0700 when missing and asked
// for. Links are followed only when allowed; anything but a folder fails.
FolderDescriptor openChild(int parent, const std::string& name, bool followLinks, bool create, bool& made) {
    // O_PATH gives a descriptor that only marks a place in the tree for the next openat or
    // mkdirat, so the folder itself need not be readable.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    made = false;
    // The first pass may find the folder missing and make it, and the second opens it. EEXIST
    // means something else made it in between: the second pass then opens that one, and made stays
    // false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        FolderDescriptor child(::openat(parent, name.c_str(), flags));
        if (child.valid()) {
            struct stat info {};
            if (::fstat(child.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                errno = ENOTDIR;
                return {};
            }
            return child;
        }
        if (errno != ENOENT || !create)
            return {};
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            return {};
    }
    return {};
}

// The folder at the components below `root` in one call, when the kernel
// has openat2: no component may be a link (magic ones included) or lead out
// of the root. Invalid on any failure, which the walk then explains.
FolderDescriptor openBeneath(int root, const std::vector<std::string>& components) {
    std::string relative;
    for (const std::string& name : components)
        relative += (relative.empty() ? "" : "/") + name;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return FolderDescriptor(static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

// Adds a slash only where one is needed: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string below(const std::string& folder, const std::string& name) {
    return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
}

} // namespace

// The source is left at -1, so each descriptor has one owner and is closed once.
FolderDescriptor::FolderDescriptor(FolderDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderDescriptor& FolderDescriptor::operator=(FolderDescriptor&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

FolderDescriptor::~FolderDescriptor() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// A path that is empty or relative leaves the root invalid, and openFolder then refuses every
// path.
RestoreRoot::RestoreRoot(const std::string& path) : path_(path) {
    if (path.empty() || path.front() != '/')
        return;
    FolderDescriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : splitPath(path)) {
        if (!folder.valid())
            return;
        bool made = false;
        // The child is opened before the assignment closes its parent, so the parent's descriptor
        // is still good during the call.
        folder = openChild(folder.get(), name, true, true, made);
    }
    root_ = std::move(folder);
}

// Compares whole components, not text: below the root "/a/b", the path "/a/b/c/d" gives "c" and
// "d", while "/a/bc" is refused. The root itself gives an empty list and true.
bool RestoreRoot::componentsOf(const std::string& path, std::vector<std::string>& components) const {
    const std::vector<std::string> rootParts = splitPath(path_);
    std::vector<std::string> parts = splitPath(path);
    if (parts.size() < rootParts.size() || !std::equal(rootParts.begin(), rootParts.end(), parts.begin()))
        return false;
    components.assign(parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()), parts.end());
    for (const std::string& name : components)
        if (name == "." || name == "..")
            return false;
    return true;
}

// Joins the parts just as openFolder does, so the result can be looked up among the paths that
// openFolder put in created.
std::string RestoreRoot::noted(const std::string& path) const {
    std::vector<std::string> components;
    componentsOf(path, components);
    std::string reached = path_;
    for (const std::string& name : components)
        reached = below(reached, name);
    return reached;
}

FolderDescriptor RestoreRoot::openFolder(const std::string& path, bool create, std::set<std::string>* created,
                                         std::string& refused) const {
    std::vector<std::string> components;
    if (!root_.valid() || !componentsOf(path, components)) {
        refused = path;
        return {};
    }
    if (!components.empty()) {
        FolderDescriptor existing = openBeneath(root_.get(), components);
        if (existing.valid())
            return existing;
    }
    // A duplicate, because the walk closes each folder it leaves and root_ must stay open. For the
    // root's own path the loop does not run and this duplicate is the answer.
    FolderDescriptor folder(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    std::string reached = path_;
    for (const std::string& name : components) {
        reached = below(reached, name);
        bool made = false;
        folder = openChild(folder.get(), name, false, create, made);
        if (!folder.valid()) {
            refused = reached;
            return {};
        }
        // Noted at once, so folders made before a later component fails are in the set too.
        if (made && created)
            created->insert(reached);
    }
    return folder;
}

} // namespace zarv
