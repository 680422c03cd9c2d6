/*
 * Turns rule texts into a path, a folder and a file name, and matches candidate paths against them
 * by text alone. The disk is examined once, at parsing, to tell a file rule from a folder rule; a
 * path that changes its kind later needs a new parse.
 */
#include "filemonitor/FileSelectionRule.h"

#include "filemonitor/PathText.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zarv::vrfm {

bool RuleTarget::matches(const std::string& candidate) const {
    // Both sides end in '/', so a rule for "/a" takes in "/a", "/a/" and "/a/b" but not "/ab". A
    // rule for the file "/a/f" takes in "/a/f" and "/a", but not "/a/g".
    const std::string a = withTrailingSeparator(candidate);
    if (withTrailingSeparator(path) == a || folder == a)
        return true;
    return fileName.empty() && candidate.compare(0, folder.size(), folder) == 0;
}

RuleTarget parseRuleText(const std::string& ruleText, const char* logPrefix) {
    RuleTarget target;
    target.path = ruleText;
    trimTrailingSeparators(target.path);
    target.path = expandEnvironmentVariables(target.path);
    // A text of separators only names the root, whose trimmed path is empty.
    const std::string examined = target.path.empty() && !ruleText.empty() ? "/" : target.path;
    // stat follows links, so a link to a folder makes a folder rule.
    struct stat status {};
    if (examined.empty() || ::stat(examined.c_str(), &status) != 0) {
        const std::string failure = examined.empty() ? "empty path" : std::strerror(errno);
        logTrace(std::string(logPrefix) + failure + ": " + ruleText);
        // Should a file appear here later, it still matches through the rule's own path, but the
        // folder holding it does not.
        target.folder = target.path + '/';
    } else if (S_ISDIR(status.st_mode)) {
        target.folder = target.path + '/';
    } else {
        // Split the expanded path, so that a file rule written with a
        // variable covers the folder it really lies in.
        const std::size_t separator = target.path.rfind('/');
        if (separator == std::string::npos) {
            // The folder stays empty; the file name set here keeps matches() from its prefix test,
            // which an empty folder would pass for every path.
            target.fileName = target.path;
        } else {
            // "/a/b.txt" splits into "/a/" and "b.txt"; the folder keeps its separator for the
            // comparisons in matches().
            target.folder = target.path.substr(0, separator + 1);
            target.fileName = target.path.substr(separator + 1);
        }
    }
    return target;
}

void FileSelectionRule::setRule(const std::string& ruleText) {
    target_ = parseRuleText(ruleText, "FileSelectionRule::setRule2: ");
}

void FileSelectionRuleList::addRule(const std::string& ruleText, BackupPlan* owner) {
    auto rule = boost::make_shared<FileSelectionRule>(owner);
    rule->setRule(ruleText);
    rules_.push_back(rule);
}

bool FileSelectionRuleList::matchesAny(const std::string& path) const {
    for (const auto& rule : rules_)
        if (rule->matches(path))
            return true;
    return false;
}

void FileSelectionRuleList::getPaths(std::vector<std::string>& paths) const {
    // Appends to what the caller's list holds; a rule for the root adds an empty text.
    for (const auto& rule : rules_)
        paths.push_back(rule->path());
}

ParsedFileSelectionRule::ParsedFileSelectionRule(const data::FileSelectionRule& rule)
    : target_(parseRuleText(rule.rule, "ParsedFileSelectionRule: ")), row_(rule) {}

} // namespace zarv::vrfm
