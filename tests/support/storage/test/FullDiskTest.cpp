// The stand-in program on a full disk: it starts on the folder it kept,
// serves what it holds, and answers what it cannot write with a 507 saying
// why, its connection still in step. The disk is a small file system of its
// own (mounting one needs root: skipped otherwise), the program started
// after it was mounted.
#include "ChunkRequests.h"
#include "FullDataFolder.h"
#include "StorageDoubleProgram.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zarv::test {
namespace {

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
        ASSERT_EQ(200, send(session, "PUT", pool, chunkId(1), kOwner, held).status);
        program.kill();
    }
    disk->leave(0);

    StorageDoubleProgram program(data, StorageDoubleProgram::freePort());
    program.start();
    Poco::Net::HTTPClientSession session("127.0.0.1", program.port());
    session.setKeepAlive(true);
    EXPECT_EQ(held, send(session, "GET", pool, chunkId(1), kOwner).body);
    // Bodies written as they arrive, and written whole with their record.
    for (const std::size_t size : {std::size_t(300 * 1024), std::size_t(4000)}) {
        const Reply refused = send(session, "PUT", pool, chunkId(2), kOwner, std::string(size, 'b'));
        EXPECT_EQ(507, refused.status) << size;
        EXPECT_NE(std::string::npos, refused.body.find("No space left on device")) << refused.body;
        EXPECT_NE(std::string::npos, refused.body.find("/chunks/pack-")) << refused.body;
    }
    EXPECT_EQ(507, send(session, "DELETE", pool, chunkId(1), kOwner).status);
    EXPECT_EQ(404, send(session, "GET", pool, chunkId(2), kOwner).status);
    EXPECT_EQ(held, send(session, "GET", pool, chunkId(1), kOwner).body);

    disk->free();
    EXPECT_EQ(200, send(session, "PUT", pool, chunkId(2), kOwner, std::string(300 * 1024, 'b')).status);
    EXPECT_EQ(std::string(300 * 1024, 'b'), send(session, "GET", pool, chunkId(2), kOwner).body);
    EXPECT_EQ(200, send(session, "DELETE", pool, chunkId(1), kOwner).status);
    program.kill();
}

} // namespace
} // namespace zarv::test
