#include "filemonitor/FileManagementSubsystem.h"

namespace zarv::vrfm {

FileManagementSubsystem::FileManagementSubsystem() = default;

FileManagementSubsystem::~FileManagementSubsystem() = default;

const char* FileManagementSubsystem::name() const {
    return "FileManagement";
}

void FileManagementSubsystem::initialize(Poco::Util::Application&) {}

void FileManagementSubsystem::uninitialize() {}

} // namespace zarv::vrfm
