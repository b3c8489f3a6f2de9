#pragma once
// The server's side of a WebSocket for tests that play the peer by hand on a
// LocalServer connection: the upgrade reply and unmasked text frames.

#include "http/local_server.hpp"

#include <openssl/evp.h>

#include <string>

namespace tovaline::http::testing {

// 101 with the accept value of the request's key.
inline std::string upgrade_reply(const ReceivedRequest& request) {
    const std::string keyed = request.header("Sec-WebSocket-Key").value_or("") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest, &digest_size, EVP_sha1(), nullptr);
    unsigned char accept[64];
    const int accept_size = EVP_EncodeBlock(accept, digest, static_cast<int>(digest_size));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(accept_size)) + "\r\n\r\n";
}

// One final text frame, unmasked (a payload under 64 KiB).
inline std::string text_frame(const std::string& payload) {
    std::string frame{'\x81'};
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    return frame + payload;
}

}  // namespace tovaline::http::testing
