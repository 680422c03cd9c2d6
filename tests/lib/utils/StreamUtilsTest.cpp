#include "utils/StreamUtils.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::string sampleBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

struct RecordedProgress {
    std::vector<std::int32_t> blocks;
    zarv::StreamProgress callback()
    {
        return [this](std::int32_t n) { blocks.push_back(n); };
    }
};

TEST(StreamUtilsTest, CopyStreamCopiesEverythingBlockByBlock)
{
    const std::string input = sampleBytes(20000);
    std::istringstream in(input);
    std::ostringstream out;
    RecordedProgress progress;

    EXPECT_EQ(zarv::copyStream(in, out, progress.callback(), 8192, 0, 10), 20000u);
    EXPECT_EQ(out.str(), input);
    EXPECT_EQ(progress.blocks, (std::vector<std::int32_t>{8192, 8192, 3616}));
}

TEST(StreamUtilsTest, CopyStreamOfAnEmptyInputCopiesNothing)
{
    std::istringstream in;
    std::ostringstream out;
    RecordedProgress progress;
    EXPECT_EQ(zarv::copyStream(in, out, progress.callback(), 8192, 0, 10), 0u);
    EXPECT_TRUE(progress.blocks.empty());
    EXPECT_EQ(zarv::copyStream(in, out, {}, 8192, 0, 10), 0u); // no progress callable
}

TEST(StreamUtilsTest, CopyStreamBytesStopsAtTheLimit)
{
    const std::string input = sampleBytes(20000);
    std::istringstream in(input);
    std::ostringstream out;
    RecordedProgress progress;

    EXPECT_EQ(zarv::copyStreamBytes(in, out, 10000, progress.callback(), 8192, 0, 10), 10000u);
    EXPECT_EQ(out.str(), input.substr(0, 10000));
    EXPECT_EQ(progress.blocks, (std::vector<std::int32_t>{8192, 1808}));
    // Nothing past the limit was consumed from the input.
    EXPECT_EQ(in.get(), static_cast<unsigned char>(input[10000]));
}

TEST(StreamUtilsTest, CopyStreamBytesOfAShorterInputCopiesWhatThereIs)
{
    const std::string input = sampleBytes(100);
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(zarv::copyStreamBytes(in, out, 10000, {}, 8192, 0, 10), 100u);
    EXPECT_EQ(out.str(), input);

    std::istringstream again(input);
    EXPECT_EQ(zarv::copyStreamBytes(again, out, 0, {}, 8192, 0, 10), 0u);
}

TEST(StreamUtilsTest, CopyStopsWhenTheOutputFails)
{
    std::istringstream in(sampleBytes(20000));
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    RecordedProgress progress;
    EXPECT_EQ(zarv::copyStream(in, out, progress.callback(), 1000, 0, 10), 1000u);
    EXPECT_EQ(progress.blocks.size(), 1u);
}

TEST(StreamUtilsTest, ZeroBufferSizeIsAnAssertionFailure)
{
    std::istringstream in("data");
    std::ostringstream out;
    try {
        zarv::copyStream(in, out, {}, 0, 0, 10);
        FAIL() << "no assertion";
    } catch (const Poco::AssertionViolationException& e) {
        EXPECT_NE(e.message().find("bufferSize > 0"), std::string::npos) << e.message();
    }
    EXPECT_THROW(zarv::copyStreamBytes(in, out, 10, {}, 0, 0, 10), Poco::AssertionViolationException);
}

} // namespace
