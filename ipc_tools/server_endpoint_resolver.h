#pragma once

#include "ipc_tools/name_lookup.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ipc_tools {

// The endpoint a REQ socket connects to, and whether it needs IPv6 switched on for it.
struct ConnectTarget {
    std::string endpoint;
    bool ipv6 = false;
};

/// Told, while a reach goes on, why the server is not reached yet: `reason` in the system's words,
/// `silent` when nothing said no (a name server or an address that does not answer).
using ReachProgress = std::function<void(const std::string& reason, bool silent)>;

/// Finds where a client's socket connects for an endpoint (a normalised ipc:// or tcp://host:port
/// address), so that ZeroMQ is only ever handed an address that needs no resolving: ZeroMQ would
/// resolve a name again on its I/O thread, unbounded, where a stalled lookup holds up the end of
/// its context, and it takes only a name's first address.
///
/// A numeric address, a name the hosts file lists, and localhost are answered without the system's
/// resolver (see local_addresses); any other name is looked up by a PendingLookup, which a wait can
/// abandon. The name's addresses are then raced (ConnectionRace) and the first to accept is the one
/// connected to. The lookup still under way when a wait gave up is kept and waited for again by
/// the next call for the same name, rather than another started beside it.
class ServerEndpointResolver {
public:
    /// How long the system resolver's answer serves later rounds before the name is looked up
    /// again; a lookup still under way is waited for again, however old.
    static constexpr std::chrono::milliseconds lookup_reuse{1000};
    /// Between two rounds of a reach: after addresses that all failed, and after a failed lookup.
    static constexpr std::chrono::milliseconds round_pause{200};
    static constexpr std::chrono::milliseconds lookup_pause{1000};

    /// With `reach_by`: rounds of lookup and race until an address accepts; `progress` hears of
    /// every round that failed. Throws Unreachable (naming the endpoint and the reason) once
    /// `reach_by` has passed, and WaitCutShort when `interrupt` became readable. Each round has at
    /// least one try, so a server that accepts at once is reached even when `reach_by` has passed.
    ///
    /// Without: one lookup (for up to `limit`) and one race. When nothing accepted, the address
    /// that ZeroMQ is left to keep trying is the first that did not answer, else the first IPv4
    /// address, else the first; a name that did not resolve throws Unreachable.
    ConnectTarget resolve(const std::string& endpoint, std::optional<std::chrono::steady_clock::time_point> reach_by,
                          std::chrono::milliseconds limit, int interrupt, const ReachProgress& progress);

private:
    struct Found;
    Found find_addresses(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point until,
                         int interrupt, const ReachProgress& progress);

    std::optional<PendingLookup> m_lookup;
};

}  // namespace ipc_tools
