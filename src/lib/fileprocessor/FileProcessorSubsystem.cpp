#include "fileprocessor/FileProcessorSubsystem.h"

namespace zarv {

FileProcessorSubsystem::FileProcessorSubsystem() = default;

FileProcessorSubsystem::~FileProcessorSubsystem() = default;

const char* FileProcessorSubsystem::name() const {
    return "FileProcessor";
}

void FileProcessorSubsystem::initialize(Poco::Util::Application&) {}

void FileProcessorSubsystem::uninitialize() {}

} // namespace zarv
