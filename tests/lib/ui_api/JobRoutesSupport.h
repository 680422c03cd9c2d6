#pragma once

// Plans made, committed and backed up through the running agent's routes,
// and the job entries of its status document (header only).

#include "AgentRoutesSupport.h"

#include <Poco/File.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <filesystem>
#include <map>
#include <string>

namespace zarv::test {

class JobRoutes : public AgentRoutes {
public:
    static Json::Value planDocument(const std::string& name, int sharingPolicy = 0, const std::string& password = "") {
        Json::Value plan = parse(R"({"replicationCntDesired": 1, "maxFileSize": 100, "fileTypeExcludeMode": true,
            "versionPolicy": 4, "versionPolicyParams": "", "favorite": false})");
        plan["name"] = name;
        plan["sharingPolicy"] = sharingPolicy;
        plan["sharingPassword"] = password;
        return plan;
    }

    // A committed plan whose include rule is the folder (made when missing); its GUID.
    static std::string addPlan(const std::string& token, const std::string& name, const std::string& folder,
                               int sharingPolicy = 0, const std::string& password = "") {
        const HeaderList auth = {authHeader(token)};
        const UiApiReply made = postJson("/vrapi/backupplans", planDocument(name, sharingPolicy, password), auth);
        EXPECT_EQ(made.status, 200) << made.body;
        const std::string plan = parse(made.body)["guid"].asString();
        Poco::File(folder).createDirectories();
        Json::Value rule(Json::objectValue);
        rule["isExclude"] = false;
        rule["rule"] = folder;
        const UiApiReply added = postJson("/vrapi/backupplans/" + plan + "/fileselectionrule", rule, auth);
        EXPECT_EQ(added.status, 200) << added.body;
        EXPECT_EQ(request("POST", "/vrapi/backupplans/" + plan + "/commit", auth).status, 200);
        return plan;
    }

    // A new folder below the test root with a few files, one of them in a subfolder.
    static std::string makeTree(const std::string& name) {
        const std::string folder = environment->root() + "/" + name + "-" + createRandomUuidString();
        Poco::File(folder + "/sub").createDirectories();
        writeWholeFile(folder + "/a.txt", "alpha of " + name);
        writeWholeFile(folder + "/b.bin", std::string(70000, 'b') + name);
        writeWholeFile(folder + "/sub/c.txt", "gamma");
        // Dated back: a file saved in the second a job reads it stays marked
        // changed, and the next job would store it again.
        for (const char* file : {"/a.txt", "/b.bin", "/sub/c.txt"})
            Poco::File(folder + file).setLastModified(Poco::Timestamp() - 100 * Poco::Timespan::SECONDS);
        return folder;
    }

    static Json::Value statusDocument(const std::string& token) {
        return parse(request("GET", "/vrapi/status", {authHeader(token)}).body);
    }

    // The entry of that key and value among the document's member list; null when absent.
    static Json::Value statusEntry(const std::string& token, const char* member, const char* key,
                                   const std::string& value) {
        const Json::Value document = statusDocument(token);
        for (const Json::Value& entry : document[member])
            if (entry[key].asString() == value)
                return entry;
        return Json::Value();
    }

    static bool waitForBackupStatus(const std::string& token, const std::string& plan, int status) {
        return waitUntil([&] { return statusEntry(token, "backupJobs", "backupPlanGUID", plan)["status"].asInt() == status; });
    }

    static bool waitForRestoreStatus(const std::string& token, const std::string& job, int status) {
        return waitUntil([&] { return statusEntry(token, "restoreJobs", "restoreGUID", job)["status"].asInt() == status; });
    }

    // Every regular file below the folder by its relative path, with its bytes.
    static std::map<std::string, std::string> treeContents(const std::string& folder) {
        std::map<std::string, std::string> files;
        if (!std::filesystem::is_directory(folder))
            return files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                files[std::filesystem::relative(entry.path(), folder).string()] = readWholeFile(entry.path().string());
        return files;
    }

    // The catalog entry of the folder (its path as the catalog keeps it, with "/").
    static std::string folderEntry(const std::string& token, const std::string& folder) {
        const std::string query = "/vrapi/localfiles?numVersions=0&pathMatches=" + folder + "/";
        const Json::Value page = parse(request("GET", query, {authHeader(token)}).body);
        EXPECT_EQ(page["files"].size(), 1u) << page;
        return page["files"][0]["fileInfoGUID"].asString();
    }

    static Json::Value restoreBody(const std::string& destination, const std::string& fileInfoGUID) {
        Json::Value body;
        body["destinationDirectory"] = destination;
        body["overwriteFiles"] = false;
        body["fileList"] = Json::Value(Json::arrayValue);
        Json::Value item;
        item["fileInfoGUID"] = fileInfoGUID;
        item["versionNum"] = 0;
        body["fileList"].append(item);
        return body;
    }

    // The events that report an ended backup of the plan.
    static int completedBackups(const std::string& token, const std::string& planName) {
        int count = 0;
        const Json::Value document = statusDocument(token);
        for (const Json::Value& event : document["events"])
            count += event["text"].asString().rfind("Backup for " + planName + " completed", 0) == 0;
        return count;
    }

    // Backs the plan up now and waits for this run's end.
    static void backUp(const std::string& token, const std::string& plan, const std::string& name) {
        const int before = completedBackups(token, name);
        ASSERT_EQ(request("POST", "/vrapi/backupplans/" + plan + "/backupjob", {authHeader(token)}).status, 200);
        ASSERT_TRUE(waitUntil([&] { return completedBackups(token, name) > before; })) << statusDocument(token);
        ASSERT_TRUE(waitForBackupStatus(token, plan, 4)) << statusDocument(token);
    }
};

} // namespace zarv::test
