/*
 * Matches a whole text against a date-time pattern without checking the ranges of its numbers, so
 * 2012-99-99T99:99:99Z passes and refusing it is left to the parser.
 */
#include "ui_api/json/DateShape.h"

#include <regex>

namespace zarv::json {

namespace {

std::regex shapeOf(DateFraction fraction, DateZone zone) {
    std::string pattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})";
    if (fraction == DateFraction::allowed)
        pattern += R"((\.\d+)?)";
    pattern += R"((Z|[+-]\d{2}:?\d{2}))";
    if (zone == DateZone::optional)
        pattern += "?";
    return std::regex(pattern);
}

} // namespace

bool hasDateTimeShape(const std::string& text, DateFraction fraction, DateZone zone) {
    // Built once, on the first call. The enum values serve as indexes, so rows and columns must
    // keep the declaration order of DateFraction and DateZone.
    static const std::regex shapes[2][2] = {
        {shapeOf(DateFraction::allowed, DateZone::required), shapeOf(DateFraction::allowed, DateZone::optional)},
        {shapeOf(DateFraction::refused, DateZone::required), shapeOf(DateFraction::refused, DateZone::optional)}};
    return std::regex_match(text, shapes[static_cast<int>(fraction)][static_cast<int>(zone)]);
}

} // namespace zarv::json
