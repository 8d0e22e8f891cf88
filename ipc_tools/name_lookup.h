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
/// The address of a Unix socket path, "@name" being a Linux abstract socket as ZeroMQ reads it;
/// nullopt when the path does not fit.
std::optional<SocketAddress> unix_address(const std::string& path);

/// The order in which to try a name's addresses: the resolver's order, with the two families taken
/// in turn from the first one's on, and each address once.
std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses);

/// What a lookup found: the addresses, or the resolver's word on why there are none.
struct LookupAnswer {
    std::vector<SocketAddress> addresses;
    std::string failure;
};

/// One lookup of a name, made by c-ares on the thread that waits for it: no thread of the library's
/// runs it, so nothing of it outlives its owner (a client's disconnect, a plugin's unload) and a
/// process forked meanwhile finds no lock of it held. The hosts file, resolv.conf and nsswitch.conf
/// apply as c-ares reads them; the addresses come in RFC 6724's order (::1 before 127.0.0.1 for
/// localhost where IPv6 is up), and "localhost" and names under it are the loopback addresses where
/// the hosts file does not list them. The lookup advances only while `wait` runs, so its time is the
/// caller's own; destroying it cancels it, closing its sockets.
class NameLookup {
public:
    /// Starts the lookup; a name in the hosts file is answered at once.
    NameLookup(std::string host, std::uint16_t port);
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    /// Drives the lookup until its answer is there (true), `until` passes or `interrupt` (-1: none)
    /// is readable.
    bool wait(std::chrono::steady_clock::time_point until, int interrupt);
    bool answered() const;
    /// The answer; only once answered.
    const LookupAnswer& answer() const;

    const std::string& host() const;
    std::uint16_t port() const;
    std::chrono::steady_clock::time_point started() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace ipc_tools
