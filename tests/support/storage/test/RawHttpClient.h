#pragma once

// A client that writes requests as bytes on one connection and reads the
// replies as they come, so that requests can be sent back to back
// (pipelined) and the client's side shut before the replies are read.

#include "ChunkRequests.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace zarv::test {

struct RawReply {
    int status = 0;
    std::string body;
};

class RawHttpClient {
public:
    // Connects to 127.0.0.1:port; every read waits at most `wait`.
    explicit RawHttpClient(std::uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(30))
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), wait_(wait) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~RawHttpClient() { ::close(fd_); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    static std::string request(const std::string& method, const std::string& pool, const std::string& chunk,
                               const std::string& body = "", const std::string& owner = kOwner) {
        std::string text = method + " /vrapi/storage/" + pool + "/" + chunk + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "X-Type: 1\r\nX-Owner: " + owner + "\r\nX-Signature: " + chunk + "." + owner + "\r\n";
        if (method == "PUT")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    void send(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                throw std::runtime_error("cannot send");
            done += static_cast<std::size_t>(sent);
        }
    }
    // No further request: the server sees the end of the connection.
    void shutWrite() { ::shutdown(fd_, SHUT_WR); }

    // The next reply; none once the server closed or the wait passed.
    std::optional<RawReply> next() {
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        RawReply reply;
        reply.status = std::atoi(buffer_.c_str() + buffer_.find(' ') + 1);
        std::size_t length = 0;
        const std::string head = buffer_.substr(0, headEnd);
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (const std::size_t at = head.find(name); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
        while (buffer_.size() < headEnd + 4 + length)
            if (!fill())
                return std::nullopt;
        reply.body = buffer_.substr(headEnd + 4, length);
        buffer_.erase(0, headEnd + 4 + length);
        return reply;
    }

    // True when the server closed the connection with nothing further sent.
    bool closedByServer() { return buffer_.empty() && !fill() && buffer_.empty() && closed_; }

private:
    bool fill() {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait_.count())) <= 0)
            return false;
        char block[65536];
        const ssize_t got = ::recv(fd_, block, sizeof block, 0);
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(block, static_cast<std::size_t>(got));
        return true;
    }

    int fd_;
    std::chrono::milliseconds wait_;
    std::string buffer_;
    bool closed_ = false;
};

} // namespace zarv::test
