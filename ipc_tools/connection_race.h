#pragma once

#include "ipc_tools/name_lookup.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ipc_tools {

/// How one race went.
struct RaceOutcome {
    /// The address that accepted first, if one did.
    std::optional<std::size_t> winner;
    /// Per address, why it did not: the system's word ("Connection refused"), or "no answer" for an
    /// attempt still under way when the race ended; empty for one never tried.
    std::vector<std::string> failures;
    /// The caller's interrupt ended the race.
    bool interrupted = false;
};

/// Connects to a server's addresses as Happy Eyeballs (RFC 8305) does, with plain non-blocking
/// connects: the attempts start in the given order a short delay apart, or at once when the one
/// before failed; the first to accept wins and every other is closed. At most a few attempts are
/// under way at once: past that, the oldest unanswered one makes room for the next address, so a
/// run of addresses that drop connection attempts delays a later one only by the delays, and a
/// descriptor limit does not stop the race.
class ConnectionRace {
public:
    static constexpr std::chrono::milliseconds attempt_delay{250};
    static constexpr std::size_t max_attempts_at_once = 4;
    /// How long the last attempt to start is given before the race ends without an answer.
    static constexpr std::chrono::milliseconds last_attempt_patience{1000};

    /// Runs until an address accepts, every one failed, each had its chance without an answer, `until`
    /// passes, or `interrupt` (-1: none) is readable. At least one poll of the attempts is made, however
    /// early `until` is.
    static RaceOutcome run(const std::vector<SocketAddress>& addresses, std::chrono::steady_clock::time_point until,
                           int interrupt);
};

}  // namespace ipc_tools
