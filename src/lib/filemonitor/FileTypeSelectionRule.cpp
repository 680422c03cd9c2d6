/*
 * Splits a type's extension text once, when its rule is built, so matching a name only compares
 * its extension with the stored pieces, rule by rule, until one fits.
 */
#include "filemonitor/FileTypeSelectionRule.h"

#include "filemonitor/PathText.h"

#include <boost/make_shared.hpp>

namespace zarv::vrfm {

FileTypeSelectionRule::FileTypeSelectionRule(const std::string& extensionText, int fileTypeID, BackupPlan* owner)
    : fileTypeID_(fileTypeID), owner_(owner) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = extensionText.find(';', start);
        // "doc;txt" gives "doc", then "txt" from 4, where end is npos and substr clamps the
        // length. Empty text or a trailing ';' still adds an empty piece.
        extensions_.push_back(extensionText.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

bool FileTypeSelectionRule::matches(const std::string& name) const {
    const std::string extension = extensionOf(name);
    for (const std::string& candidate : extensions_)
        if (equalsIgnoringAsciiCase(candidate, extension))
            return true;
    return false;
}

void FileTypeSelectionRuleList::addRule(const std::string& extensionText, int fileTypeID, BackupPlan* owner) {
    rules_.push_back(boost::make_shared<FileTypeSelectionRule>(extensionText, fileTypeID, owner));
}

bool FileTypeSelectionRuleList::matchesAny(const std::string& name, bool whenEmpty) const {
    // Without this, an empty list would skip the loop and return false even when whenEmpty is
    // true.
    if (rules_.empty())
        return whenEmpty;
    for (const auto& rule : rules_)
        if (rule->matches(name))
            return true;
    return false;
}

} // namespace zarv::vrfm
