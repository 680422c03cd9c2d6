#pragma once

#include "datastore/FileTypeStore.h"

#include <string>
#include <utility>
#include <vector>

namespace zarv::data {

// What the file-type definitions file asks to store.
struct FileTypeDefinitions {
    // Accepted types, in file order (no extensions filled in).
    std::vector<FileType> types;
    // (type name, extensions joined with ";") of the accepted types that list any.
    std::vector<std::pair<std::string, std::string>> extensionLists;
};

// Reads the text of "filetypes.cfg": a JSON array (comments allowed) of
// one-member objects mapping a type name to "versioningPolicyType",
// "policyParams", "repDelta" and optional "extensions". Entries of the wrong
// shape are logged and skipped; a top level that is not an array counts as an
// empty one. False, with the parser's report in `errors`, when the text is
// not JSON.
bool parseFileTypeDefinitions(const std::string& text, FileTypeDefinitions& out, std::string& errors);

// "NO_VERSIONING" 1, "KEEP_VERSIONS" 2, "EVERY_VERSION" 3, "SMART_VERSION" 4,
// anything else 0.
Poco::Int32 versionPolicyTypeFromName(const std::string& name);

} // namespace zarv::data
