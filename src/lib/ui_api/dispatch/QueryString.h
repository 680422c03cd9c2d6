#pragma once

#include <Poco/URI.h>

#include <map>
#include <string>

namespace zarv {

using QueryMap = std::multimap<std::string, std::string>;

// Fills the map from the URI's query, percent-decoded as a whole, split at
// "&" and then at "=" (key, value; further parts dropped).
void parseQueryString(const Poco::URI& uri, QueryMap& query);

// One entry of a file query; a malformed integer throws boost::bad_lexical_cast.
bool isValidFileQueryParameter(const std::string& key, const std::string& value);

// Every entry valid, no key twice, no excluded combination.
bool validateFileQuery(const QueryMap& query);

} // namespace zarv
