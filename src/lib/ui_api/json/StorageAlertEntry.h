#pragma once

#include "ui_api/json/AlertType.h"
#include "utils/Identifiers.h"

#include <Poco/Types.h>

#include <string>

namespace zarv::data {

// One storage-side alert as the storage service reports it.
class StorageAlertEntry {
public:
    Poco::Int64 id = 0;
    AlertType type = kEmailVerificationAlert;
    double date = 0; // seconds since 1970-01-01 UTC, with fraction
    std::string key;
    std::string text;
    std::string link;
    std::string linkDescription;
    VaultRingID vaultringID;
};

} // namespace zarv::data
