// The stand-in program on a full disk: it starts on the folder it kept,
// serves what it holds, and answers what it cannot write with a 507 saying
// why, its connection still in step. The disk is a small file system of its
// own (mounting one needs root: skipped otherwise), the program started
// after it was mounted.
#include "FullDataFolder.h"
#include "StorageDoubleProgram.h"
#include "XdgEnvironment.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zarv::test {
namespace {

const std::string kOwner = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

struct Reply {
    int status = 0;
    std::string body;
};

Reply send(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& pool,
           const std::string& chunk, const std::string& body = "") {
    Poco::Net::HTTPRequest request(method, "/vrapi/storage/" + pool + "/" + chunk, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "1");
    request.set("X-Owner", kOwner);
    request.set("X-Signature", chunk + "." + kOwner);
    if (method == "PUT")
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    session.sendRequest(request).write(body.data(), static_cast<std::streamsize>(body.size()));
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return reply;
}

std::string chunkId(char digit) {
    return std::string(40, digit);
}

TEST(FullDiskTest, AStartOnAFullDiskServesWhatItHoldsAndAnswersWhatItCannotWrite507) {
    XdgEnvironment environment;
    const std::string data = environment.root() + "/disk/storage";
    std::filesystem::create_directories(environment.root() + "/disk");
    const auto disk = TmpfsDataFolder::mount(environment.root() + "/disk", 4 << 20);
    if (!disk)
        GTEST_SKIP() << "no small file system could be mounted here (root only)";
    const std::string held(64 * 1024, 'h');
    std::string pool;
    {
        StorageDoubleProgram program(data, StorageDoubleProgram::freePort());
        pool = program.start({"p:secret"}).at(0).toString();
        Poco::Net::HTTPClientSession session("127.0.0.1", program.port());
        ASSERT_EQ(200, send(session, "PUT", pool, chunkId('a'), held).status);
        program.kill();
    }
    disk->leave(0);

    StorageDoubleProgram program(data, StorageDoubleProgram::freePort());
    program.start();
    Poco::Net::HTTPClientSession session("127.0.0.1", program.port());
    session.setKeepAlive(true);
    EXPECT_EQ(held, send(session, "GET", pool, chunkId('a')).body);
    // Bodies written as they arrive, and written whole with their record.
    for (const std::size_t size : {std::size_t(300 * 1024), std::size_t(4000)}) {
        const Reply refused = send(session, "PUT", pool, chunkId('b'), std::string(size, 'b'));
        EXPECT_EQ(507, refused.status) << size;
        EXPECT_NE(std::string::npos, refused.body.find("No space left on device")) << refused.body;
        EXPECT_NE(std::string::npos, refused.body.find("/chunks/pack-")) << refused.body;
    }
    EXPECT_EQ(507, send(session, "DELETE", pool, chunkId('a')).status);
    EXPECT_EQ(404, send(session, "GET", pool, chunkId('b')).status);
    EXPECT_EQ(held, send(session, "GET", pool, chunkId('a')).body);

    disk->free();
    EXPECT_EQ(200, send(session, "PUT", pool, chunkId('b'), std::string(300 * 1024, 'b')).status);
    EXPECT_EQ(std::string(300 * 1024, 'b'), send(session, "GET", pool, chunkId('b')).body);
    EXPECT_EQ(200, send(session, "DELETE", pool, chunkId('a')).status);
    program.kill();
}

} // namespace
} // namespace zarv::test
