#pragma once
// How a transport says that no socket could be opened for want of a
// descriptor: the process (or the system) is at its open-file limit, which is
// nothing the server did, so the text names the limit rather than the peer.

#include <cerrno>
#include <optional>
#include <string>

namespace tovaline::http {

// "no socket could be opened (the process's open-file limit is reached)" for
// EMFILE, the same with "system's" for ENFILE; nothing for any other error.
inline std::optional<std::string> no_socket_text(int error) {
    if (error != EMFILE && error != ENFILE) return std::nullopt;
    return std::string("no socket could be opened (the ") + (error == EMFILE ? "process's" : "system's") +
           " open-file limit is reached)";
}

}  // namespace tovaline::http
