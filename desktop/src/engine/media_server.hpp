// The loopback HTTP endpoint that answers the ui view's media requests. The engine's media
// elements do not play from a custom scheme, so Briefcase audio and video are served here, on
// 127.0.0.1 at a random port, to sockets of this user only; every request goes to the same
// handler as a custom-scheme request would, and the handler answers it once, whenever it can.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/web_view.hpp"

namespace orva::desktop {

/// The origin media addresses are served from: "http://127.0.0.1:{port}".
std::string media_origin(std::uint16_t port);

class MediaServer {
public:
    /// Called on a connection's thread with the request's target and headers; the responder may
    /// be answered on any thread, at any later time. One dropped unanswered replies 503.
    using Handler = std::function<void(MediaRequestData, std::unique_ptr<MediaResponder>)>;

    /// Listens on 127.0.0.1 at a port the system picks.
    static EngineResult<std::unique_ptr<MediaServer>> start(Handler handler);

    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return media_origin(port_); }

    struct Shared;

private:
    MediaServer() = default;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
};

}  // namespace orva::desktop
