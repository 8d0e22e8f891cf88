#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ipc_tools {

/// One address a client may connect to: a TCP address (IPv4 or IPv6) or a Unix socket path.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    /// As ZeroMQ takes it: "tcp://127.0.0.1:5555", "tcp://[::1]:5555" or "ipc:///path".
    std::string endpoint;
    /// As a message shows it: "127.0.0.1:5555", "[::1]:5555" or "/path".
    std::string shown;

    bool ipv6() const { return storage.ss_family == AF_INET6; }
};

/// The address of a numeric IPv4 or IPv6 host (without brackets); nullopt for a name.
std::optional<SocketAddress> numeric_address(const std::string& host, std::uint16_t port);
/// The address of a Unix socket path; nullopt when the path does not fit.
std::optional<SocketAddress> unix_address(const std::string& path);

/// The addresses of `host` that need no resolver: a numeric address, a name the hosts file at
/// `hosts_path` lists (every line that names it, in the file's order), or "localhost" and names
/// under it, which are the loopback addresses wherever the hosts file does not say otherwise.
/// Nullopt for any other name. Reading a file is all it does, so it is safe in a child forked while
/// another thread held a lock of the C library's resolver.
std::optional<std::vector<SocketAddress>> local_addresses(const std::string& host, std::uint16_t port,
                                                          const std::string& hosts_path = "/etc/hosts");

/// The order in which to try a name's addresses: the resolver's order, with the two families taken
/// in turn from the first one's on, and each address once.
std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses);

/// What a lookup found: the addresses, or the resolver's word on why there are none.
struct LookupAnswer {
    std::vector<SocketAddress> addresses;
    std::string failure;
};

/// The system resolver (getaddrinfo) asked about one name on a thread of its own, which nobody
/// joins: a wait for the answer ends at its time limit, or when the caller's interrupt descriptor
/// becomes readable, and the lookup is then left to end (or not) on its own. A name server that
/// never answers, or a resolver lock that a parent thread held when the process was forked, so
/// costs the waiting caller its time limit and never more; the abandoned thread holds only its own
/// state. Copies share the one lookup.
class PendingLookup {
public:
    /// Starts the lookup; a thread that cannot be started is a failed lookup.
    PendingLookup(std::string host, std::uint16_t port);

    /// Waits until the answer is there (true), `until` passes or `interrupt` (-1: none) is readable.
    bool wait(std::chrono::steady_clock::time_point until, int interrupt) const;
    /// The answer; only after wait returned true.
    LookupAnswer answer() const;

    const std::string& host() const;
    std::uint16_t port() const;
    std::chrono::steady_clock::time_point started() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace ipc_tools
