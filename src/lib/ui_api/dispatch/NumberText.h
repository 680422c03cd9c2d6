#pragma once

#include <boost/lexical_cast.hpp>

#include <string>
#include <type_traits>

namespace zarv {

// Reads a number taken from a UI API path or header strictly: an optional
// sign and digits only, within the type's range. Anything else throws
// boost::bad_lexical_cast, which the UI API answers with 400 "Bad cast".
template <class Number>
Number castNumber(const std::string& text) {
    static_assert(std::is_integral_v<Number>);
    // The lexical cast wraps "-1" into an unsigned type; refuse any minus there.
    if constexpr (std::is_unsigned_v<Number>) {
        if (!text.empty() && text[0] == '-')
            throw boost::bad_lexical_cast(typeid(std::string), typeid(Number));
    }
    return boost::lexical_cast<Number>(text);
}

} // namespace zarv
