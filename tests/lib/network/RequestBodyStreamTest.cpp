/*
 * Checks the stream that writes a request body of declared length to a socket, using a real
 * loopback connection. Each test writes to the client socket through the stream, and where bytes
 * should arrive, the accepted peer reads them back for comparison. The tests keep two kinds of
 * failure apart: a body longer than declared only breaks the stream, while a failed send is also
 * reported by failure().
 */
#include "network/RequestBodyStream.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <string>

namespace zarv::network::backup::commands {
namespace {

// A connected pair of sockets on the loopback interface.
struct Connection {
    Connection() : server(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        client.connect(server.address());
        peer = server.acceptConnection();
        peer.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    // Returns fewer bytes than asked for if the connection ends early; ten seconds of silence make
    // receiveBytes() throw instead.
    std::string receive(std::size_t size) {
        std::string bytes(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const int got = peer.receiveBytes(bytes.data() + done, static_cast<int>(size - done));
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

    Poco::Net::ServerSocket server;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket peer;
};

// The values repeat every 251 bytes, which doesn't divide 8192, so swapped or repeated blocks show
// up.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

TEST(RequestBodyStream, WritesOfAnySizeArriveWholeAndInOrderOnceFlushed) {
    // Small puts held, blocks larger than the hold sent at once, a last byte.
    const std::string body = pattern(3 * 8192 + 100 + 5000 + 1);
    Connection connection;
    RequestBodyStream stream(connection.client, body.size());
    // The writes cover 8192 + 100 + 21384 = 29676 bytes, and the put() below adds the last of the
    // 29677 declared.
    stream.write(body.data(), 8192).write(body.data() + 8192, 100).write(body.data() + 8292, 2 * 8192 + 5000);
    stream.put(body.back());
    ASSERT_TRUE(stream.flush());
    EXPECT_EQ(body, connection.receive(body.size()));
    EXPECT_FALSE(stream.failure());
}

TEST(RequestBodyStream, BytesPastTheDeclaredLengthFailTheStream) {
    Connection connection;
    RequestBodyStream stream(connection.client, 10);
    const std::string body = pattern(5000);
    EXPECT_FALSE(stream.write(body.data(), static_cast<std::streamsize>(body.size())).flush());
    EXPECT_FALSE(stream.failure()); // nothing was sent, so no send failed
}

TEST(RequestBodyStream, AFailedSendIsKeptForTheCaller) {
    Connection connection;
    // With the sending side shut down, the first send fails at once, whatever the peer does.
    connection.client.shutdownSend();
    RequestBodyStream stream(connection.client, 100000);
    const std::string body = pattern(100000);
    EXPECT_FALSE(stream.write(body.data(), static_cast<std::streamsize>(body.size())).flush());
    EXPECT_TRUE(stream.failure());
}

} // namespace
} // namespace zarv::network::backup::commands
