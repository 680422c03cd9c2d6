#pragma once

#include <string>
#include <vector>

namespace zarv {

// A route key: a method plus the path's elements. In a pattern the element
// "GUID" stands for any UUID (and for the text "GUID" itself) and an empty
// element for anything; literals match without regard to ASCII case.
class UriElements {
public:
    UriElements() = default;
    UriElements(std::string verb, std::vector<std::string> elements);
    template <class... Elements>
    UriElements(std::string verb, const char* first, Elements... rest)
        : verb(std::move(verb)), elements{first, rest...} {}

    // Whether this pattern matches the method and path elements; an empty
    // pattern verb matches any method.
    bool matches(const std::string& method, const std::vector<std::string>& path) const;
    // The same verb (without ASCII case) and the same element patterns.
    bool samePattern(const UriElements& other) const;
    // "/a/GUID/*" form of the elements.
    std::string patternText() const;

    std::string verb;
    std::vector<std::string> elements;
};

// Whether the element has the UUID shape the routes accept: at least 36
// characters with "-" as the 9th, 14th, 19th and 24th.
bool looksLikeUuid(const std::string& element);

// Equal ASCII texts without regard to letter case.
bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b);

// The percent-decoded path of a request URI split at "/", empty segments
// dropped; the query takes no part.
std::vector<std::string> pathSegments(const std::string& uri);

} // namespace zarv
