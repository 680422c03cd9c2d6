/*
 * Decides whether a request's method and path elements fit a route pattern, and whether two
 * patterns are the same, which the route table uses to replace an entry instead of adding one. It
 * also splits a request URI into the elements that are compared.
 */
#include "ui_api/dispatch/UriElements.h"

#include <Poco/URI.h>

#include <cstddef>

namespace zarv {

namespace {

// Independent of the locale; bytes outside A to Z, such as those of UTF-8 text, stay as they are.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool elementMatches(const std::string& pattern, const std::string& element) {
    if (pattern.empty())
        return true;
    // The placeholder is recognised in upper case only; a pattern "guid" is an ordinary literal.
    if (pattern == "GUID")
        return element == "GUID" || looksLikeUuid(element);
    return equalsIgnoringAsciiCase(pattern, element);
}

} // namespace

UriElements::UriElements(std::string verb, std::vector<std::string> elements)
    : verb(std::move(verb)), elements(std::move(elements)) {}

bool UriElements::matches(const std::string& method, const std::vector<std::string>& path) const {
    if (!verb.empty() && !equalsIgnoringAsciiCase(verb, method))
        return false;
    // The counts must agree, so an empty element stands for exactly one segment: {"a", ""} fits
    // /a/b but not /a or /a/b/c.
    if (path.size() != elements.size())
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!elementMatches(elements[i], path[i]))
            return false;
    }
    return true;
}

bool UriElements::samePattern(const UriElements& other) const {
    if (!equalsIgnoringAsciiCase(verb, other.verb) || elements.size() != other.elements.size())
        return false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // "GUID" and "guid" are equal without case, yet one is a placeholder and the other a
        // literal, so they must count as different patterns.
        const bool guid = elements[i] == "GUID";
        if (guid != (other.elements[i] == "GUID") || !equalsIgnoringAsciiCase(elements[i], other.elements[i]))
            return false;
    }
    return true;
}

std::string UriElements::patternText() const {
    std::string text;
    for (const std::string& element : elements)
        text += "/" + (element.empty() ? std::string("*") : element);
    return text;
}

bool looksLikeUuid(const std::string& element) {
    // The size test comes first and keeps the indexes in range. Only length and hyphens are
    // examined, and longer elements pass too.
    return element.size() >= 36 && element[8] == '-' && element[13] == '-' && element[18] == '-' &&
           element[23] == '-';
}

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

std::vector<std::string> pathSegments(const std::string& uri) {
    std::vector<std::string> segments;
    // Poco::URI throws on a URI it cannot parse, and that exception passes to the caller.
    Poco::URI(uri).getPathSegments(segments);
    return segments;
}

} // namespace zarv
