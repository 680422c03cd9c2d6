#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zarv::vrfm {

// The folders of one plan whose changes a failed catalog write (a full disk,
// a catalog that cannot be opened) left unrecorded: they are reconciled
// again once writes may succeed, so that nothing seen meanwhile is lost.
// A folder is reconciled again with the new folders below it; a tree is
// walked whole again (what a failed walk of it left behind is not known).
class UnrecordedFolders {
public:
    // Notes the folder; true when it was not noted yet (its failure is then logged).
    bool noteFolder(const std::string& folder);
    bool noteTree(const std::string& folder);
    // Hands the notes over for another try; failing again notes them again.
    std::vector<std::string> takeFolders();
    std::vector<std::string> takeTrees();
    bool empty() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> folders_;
    std::set<std::string> trees_;
};

} // namespace zarv::vrfm
