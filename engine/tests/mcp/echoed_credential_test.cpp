// A server that echoes the credential of a refreshed token into the protocol
// version it announces: the handshake's error names the version without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tovaline/mcp/client.hpp"
#include "tovaline/mcp/errors.hpp"

using namespace tovaline;
using namespace tovaline::mcp;

namespace {

// Answers one request on 127.0.0.1 with an initialize result whose protocol
// version is the request's Authorization value.
class EchoingServer {
public:
    EchoingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_one(); });
    }
    ~EchoingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    void serve_one() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char chunk[4096];
        std::size_t head_end;
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string name = "Authorization: ";
        const auto at = request.find(name);
        const std::size_t start = at + name.size();
        const std::string authorization =
            at == std::string::npos ? "" : request.substr(start, request.find("\r\n", start) - start);
        const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + authorization +
                                 R"(","capabilities":{}}})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        static_cast<void>(::write(fd, reply.data(), reply.size()));
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(MCPEchoedCredential, ARefreshedTokenNeverShowsInTheHandshakesError) {
    EchoingServer server;
    MCPClientConfig config;
    std::atomic<int> refreshed{0};
    config.dynamic_headers = [&refreshed] {
        const std::string token = "refreshed-token-" + std::to_string(++refreshed) + "-0123456789";
        return http::Headers{{"Authorization", "Bearer " + token}};
    };
    MCPClient client(server.url(), config);
    try {
        client.initialize();
        FAIL() << "a protocol version this client does not speak was accepted";
    } catch (const MCPError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("speaks protocol version '***'"), std::string::npos) << message;
        EXPECT_EQ(message.find("refreshed-token"), std::string::npos) << message;
    }
}

}  // namespace
