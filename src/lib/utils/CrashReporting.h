#pragma once

#include "platform/CrashHandler.h"

#include <string>

namespace zarv {

// What a crash leaves behind: in the crash folder, "<dump id>.dmp" (the crash
// handler's dump), "<dump id>.info" (the crash properties, one "key => value"
// line each, in key order) and "<dump id>.log" (a copy of the newest log file).
inline constexpr char kDumpExtension[] = ".dmp";
inline constexpr char kInfoExtension[] = ".info";
inline constexpr char kLogExtension[] = ".log";

// Adds a crash property to the one process-wide map, ordered byte-wise by key.
// A key keeps its first value: true when added, false when already present.
bool setCrashProperty(const std::string& key, const std::string& value);

// Writes the companion files of a dump (see writeCrashInfo).
using CrashInfoWriter = bool (*)(const char* dumpFolder, const char* dumpId, void* context, bool succeeded);

// Makes sure the crash folder exists (printing "dump directory missing" when it
// cannot be made), sets the process-wide crash-info writer and installs the
// crash handler with onMinidumpWritten. The handler is never released.
platform::CrashHandler* installCrashHandler(const std::string& crashFolder, CrashInfoWriter writer);

// The crash handler's callback: false when no crash-info writer is set, else
// the writer's result for (folder, id, no context, succeeded).
bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void* context, void* exceptionInfo,
                       void* assertionInfo, bool succeeded);

// The crash-info writer: prints "Dump path: <folder>/<id>.dmp !!!!!", writes
// "<id>.info" (echoing it to standard output) and copies the newest "*.log" of
// the "logfilepath" property's folder (else ".") into "<id>.log". Returns
// succeeded. Async-signal-safe, so it runs inside the crashed process; it can
// be called at any other time as well.
bool writeCrashInfo(const char* dumpFolder, const char* dumpId, void* context, bool succeeded);

// Prints the text and a line end on standard output at once: the start-up's
// only channel before logging is set up.
void printStartupLine(const std::string& text);

// Makes sure the folder exists, creating every missing level (new levels are
// readable by the owner only); true when it exists afterwards.
bool ensureDumpFolder(const std::string& path);

// Makes the folder's last level readable by the owner only (a dump describes
// the process), or accepts an existing folder; true when it exists afterwards.
bool makeCrashFolderLevel(const std::string& path);

} // namespace zarv
