#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace test_support {

/// A UDP socket on 127.0.0.1:53 that reads every query and answers none: a name server that a
/// private resolv.conf can name, for a process in its own network namespace.
class MuteNameServer {
public:
    MuteNameServer() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bound = bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        m_thread = std::thread([this] {
            char buffer[512];
            while (!m_stop.load()) {
                pollfd item{m_fd, POLLIN, 0};
                if (poll(&item, 1, 50) > 0 && recv(m_fd, buffer, sizeof(buffer), 0) > 0) {
                    ++m_queries;
                }
            }
        });
    }
    ~MuteNameServer() {
        m_stop.store(true);
        m_thread.join();
        close(m_fd);
    }
    MuteNameServer(const MuteNameServer&) = delete;
    MuteNameServer& operator=(const MuteNameServer&) = delete;

    bool bound() const { return m_bound; }
    int queries() const { return m_queries.load(); }

private:
    int m_fd;
    bool m_bound = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

}  // namespace test_support
