/*
 * Two sets under one mutex hold the notes, so a folder noted twice is kept once. Taking empties a
 * set in the same locked step that copies it, so a note made meanwhile is not lost.
 */
#include "filemonitor/UnrecordedFolders.h"

#include <utility>

namespace zarv::vrfm {

namespace {

// The caller holds the mutex. The copy is in the set's sorted order, so "/a" comes before "/a/b".
std::vector<std::string> takeAll(std::set<std::string>& from) {
    std::vector<std::string> taken(from.begin(), from.end());
    from.clear();
    return taken;
}

} // namespace

bool UnrecordedFolders::noteFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    return folders_.insert(folder).second;
}

bool UnrecordedFolders::noteTree(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    return trees_.insert(folder).second;
}

std::vector<std::string> UnrecordedFolders::takeFolders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeAll(folders_);
}

std::vector<std::string> UnrecordedFolders::takeTrees() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeAll(trees_);
}

bool UnrecordedFolders::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folders_.empty() && trees_.empty();
}

std::size_t UnrecordedFolders::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folders_.size() + trees_.size();
}

} // namespace zarv::vrfm
