#pragma once

#include "ipc_tools/name_lookup.h"

#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ipc_tools {

// The endpoint a REQ socket connects to, and whether it needs IPv6 switched on for it.
struct ConnectTarget {
    std::string endpoint;
    bool ipv6 = false;
    /// The one address there was to try, handed to ZeroMQ untried: no connection of the client's
    /// own goes to it before ZeroMQ's (see ConnectionWatch).
    std::optional<SocketAddress> untried;
};

/// Told, while a reach goes on, why the server is not reached yet: `reason` in the system's words,
/// `silent` when nothing said no (a name server or an address that does not answer).
using ReachProgress = std::function<void(const std::string& reason, bool silent)>;

/// Finds where a client's socket connects for an endpoint (a normalised ipc:// or tcp://host:port
/// address), so that ZeroMQ is only ever handed an address that needs no resolving: ZeroMQ would
/// resolve a name again on its I/O thread, unbounded, where a stalled lookup holds up the end of
/// its context, and it takes only a name's first address.
///
/// A numeric address needs no lookup; a name is looked up by a NameLookup on the caller's thread,
/// within the caller's bound. A name of several addresses has them raced (ConnectionRace) and the
/// first to accept is the one connected to; one address, an ipc:// path among them, goes to ZeroMQ
/// untried, and a bounded reach then watches ZeroMQ's own attempts (ConnectionWatch). A lookup still
/// under way when a wait gave up is kept and driven again by the next call for the same name.
class ServerEndpointResolver {
public:
    /// How long a lookup's answer serves later rounds before the name is looked up again; a lookup
    /// still under way is driven again, however old.
    static constexpr std::chrono::milliseconds lookup_reuse{1000};
    /// Between two rounds of a reach: after addresses that all failed, and after a failed lookup.
    static constexpr std::chrono::milliseconds round_pause{200};
    static constexpr std::chrono::milliseconds lookup_pause{1000};

    /// With `reach_by`: rounds of lookup and race until an address accepts or there is one address
    /// to hand to ZeroMQ; `progress` hears of every round that failed. Throws Unreachable (naming
    /// the endpoint and the reason) once `reach_by` has passed, and WaitCutShort when `interrupt`
    /// became readable. Each round has at least one try, so a server that accepts at once is
    /// reached even when `reach_by` has passed.
    ///
    /// Without: one lookup (for up to `limit`) and, for several addresses, one race. When nothing
    /// accepted, the address that ZeroMQ is left to keep trying is the first that did not answer,
    /// else the first IPv4 address, else the first; a name that did not resolve throws Unreachable.
    ConnectTarget resolve(const std::string& endpoint, std::optional<std::chrono::steady_clock::time_point> reach_by,
                          std::chrono::milliseconds limit, int interrupt, const ReachProgress& progress);

private:
    struct Found;
    Found find_addresses(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point until,
                         int interrupt, const ReachProgress& progress);

    std::unique_ptr<NameLookup> m_lookup;
    // Why the last lookup of m_lookup's name that ended found nothing, for the error when a later
    // one has no answer yet at the bound.
    std::string m_last_failure;
};

/// ZeroMQ's own word on a socket's connection attempts, read through its monitor: a reach to one
/// address waits on it, so that the server sees no connection but ZeroMQ's. An attempt that failed
/// is then tried once more by the client, only to learn the system's reason, which ZeroMQ does not
/// tell.
class ConnectionWatch {
public:
    /// Watches `socket`, which is not connected yet; null when the monitor cannot be made (a process
    /// short of descriptors): the connect then goes unwatched, as one without a bound does.
    static std::unique_ptr<ConnectionWatch> start(zmq::context_t& context, zmq::socket_t& socket);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    /// Returns once ZeroMQ has connected to `address`; throws Unreachable, naming `endpoint` and the
    /// last reason, once `until` has passed (at least one short wait is made), and WaitCutShort when
    /// `interrupt` became readable. `progress` hears of failed attempts and of silences.
    void await(const SocketAddress& address, const std::string& endpoint, std::chrono::steady_clock::time_point until,
               int interrupt, const ReachProgress& progress);

    /// Waits, up to `limit`, until ZeroMQ's first connection attempt has opened its descriptor (it
    /// is under way, made or failed), on ZeroMQ's I/O thread; what it found is kept for await.
    void await_first_attempt(std::chrono::milliseconds limit);

private:
    ConnectionWatch(zmq::socket_t& socket, zmq::socket_t events);
    std::optional<std::uint16_t> next_event();

    zmq::socket_t& m_socket;
    zmq::socket_t m_events;
    std::optional<std::uint16_t> m_first_event;
};

}  // namespace ipc_tools
