// A loopback TCP server for the report and web-fetch tests.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// A listening TCP socket on 127.0.0.1, on a port the system chooses.
inline int ListenOnLoopback(uint16_t& port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 16);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A loopback TCP server: each connection is read to its end and kept as one
// packet; an optional canned reply is written first (the HTTP tests).
class LoopbackServer {
public:
    explicit LoopbackServer(std::string reply = {}) : m_reply(std::move(reply))
    {
        m_listen = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Waits until n packets arrived (or 60 s passed, a bound for a failing
    // test) and returns them.
    std::vector<Bytes> WaitFor(size_t n)
    {
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_packets.size() >= n; });
        return m_packets;
    }
    std::vector<Bytes> Packets()
    {
        std::lock_guard lock(m_lock);
        return m_packets;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                continue;
            Bytes data;
            uint8_t buf[65536];
            if (!m_reply.empty()) {
                // HTTP: read the request head, then answer and close.
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    head.append(reinterpret_cast<char*>(buf), size_t(n));
                }
                send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                data.assign(head.begin(), head.end());
            } else {
                for (;;) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    data.insert(data.end(), buf, buf + n);
                }
            }
            close(c);
            std::lock_guard lock(m_lock);
            m_packets.push_back(std::move(data));
            m_cv.notify_all();
        }
    }

    std::string m_reply;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Bytes> m_packets;
};

} // namespace kvtest
