#pragma once

#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// The machine-wide registry value "sqlTracing" (low 16 bits not 0), read once per process.
bool isSqlTracingEnabled();

// Hooks the connection to the loggers "<path>.trace" (every statement's text)
// and "<path>.profile" (text, " - ", whole milliseconds, " ms"), each writing
// to the file of that name, rotated at "10 M". The loggers are made once per path.
void enableSqlTracing(Poco::Data::Session& session, const std::string& path);

} // namespace zarv::data
