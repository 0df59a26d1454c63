#pragma once

#include <string>
#include <thread>

namespace apptest {

// A minimal HTTP server on 127.0.0.1 that answers every request with one fixed body, one connection at a
// time, until it is destroyed.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string body);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serve();

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace apptest
