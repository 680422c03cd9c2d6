#pragma once

#include <string>

namespace zarv::json {

// The framework's date parser skips what it doesn't expect ("yesterday" reads
// as 0000-01-01, "12" as 0012-01-01), so every reader first checks the text
// has the shape YYYY-MM-DDTHH:MM:SS, with its own rule for a fraction of a
// second and a zone ("Z", "+hh:mm", "+hhmm").
enum class DateFraction { allowed, refused };
enum class DateZone { required, optional };

bool hasDateTimeShape(const std::string& text, DateFraction fraction, DateZone zone);

} // namespace zarv::json
