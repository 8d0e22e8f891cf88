#include "ipc_tools/server_endpoint_resolver.h"

#include "ipc_tools/connection_race.h"
#include "ipc_tools/request_errors.h"

#include <poll.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace ipc_tools {

namespace {

using Clock = std::chrono::steady_clock;

const std::string TCP_PREFIX = "tcp://";
const std::string IPC_PREFIX = "ipc://";

bool readable(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd item{fd, POLLIN, 0};
    return fd >= 0 && poll(&item, 1, static_cast<int>(wait.count())) > 0 && item.revents != 0;
}

// Sleeps until `until`; false when `interrupt` became readable first.
bool pause_until(Clock::time_point until, int interrupt) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
        return !readable(interrupt);
    }
    if (interrupt < 0) {
        poll(nullptr, 0, static_cast<int>(left.count()));
        return true;
    }
    return !readable(interrupt, left);
}

long long whole_seconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// "Connection refused (127.0.0.1:5555, [::1]:5555); no answer to the connection attempt (10.0.0.1:5555)"
std::string describe(const std::vector<SocketAddress>& addresses, const RaceOutcome& outcome, bool& silent) {
    std::vector<std::pair<std::string, std::string>> groups;  // reason, addresses; in the order first met
    silent = true;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::string reason = outcome.failures[i];
        if (reason.empty()) {
            continue;
        }
        if (reason == "no answer") {
            reason = "no answer to the connection attempt";
        } else {
            silent = false;
        }
        const auto group =
                std::find_if(groups.begin(), groups.end(), [&reason](const auto& g) { return g.first == reason; });
        if (group == groups.end()) {
            groups.emplace_back(reason, addresses[i].shown);
        } else {
            group->second += ", " + addresses[i].shown;
        }
    }
    std::string text;
    for (const auto& [reason, shown] : groups) {
        text += (text.empty() ? "" : "; ") + reason + " (" + shown + ")";
    }
    return text;
}

// Host and port of a normalised tcp:// endpoint that is not left to ZeroMQ as it is.
struct HostAndPort {
    std::string host;
    std::uint16_t port = 0;
};

std::optional<HostAndPort> host_and_port(const std::string& endpoint) {
    const std::string rest = endpoint.substr(TCP_PREFIX.size());
    const auto colon = rest.rfind(':');
    // A scoped IPv6 literal, or a source address before the server's (';'), is ZeroMQ's to read.
    if (colon == std::string::npos || rest.find(';') != std::string::npos || rest.find('%') != std::string::npos) {
        return std::nullopt;
    }
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port = rest.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
        return std::nullopt;
    }
    return HostAndPort{host, static_cast<std::uint16_t>(std::stoul(port))};
}

}  // namespace

struct ServerEndpointResolver::Found {
    std::vector<SocketAddress> addresses;
    std::string failure;  // why there are none
    bool silent = false;  // the lookup had no answer
    bool interrupted = false;
};

ServerEndpointResolver::Found ServerEndpointResolver::find_addresses(const std::string& host, std::uint16_t port,
                                                                     Clock::time_point until, int interrupt,
                                                                     const ReachProgress& progress) {
    if (auto local = local_addresses(host, port)) {
        return Found{std::move(*local), {}, false, false};
    }
    const auto now = Clock::now();
    const bool reusable = m_lookup && m_lookup->host() == host && m_lookup->port() == port &&
                          (!m_lookup->wait(now, -1) || now - m_lookup->started() < lookup_reuse);
    if (!reusable) {
        m_lookup.emplace(host, port);
    }
    // In slices, so that a lookup without an answer is told of as a silence while it lasts.
    for (;;) {
        const auto slice_end = std::min(until, Clock::now() + std::chrono::seconds(1));
        if (m_lookup->wait(slice_end, interrupt)) {
            break;
        }
        if (readable(interrupt)) {
            return Found{{}, {}, false, true};
        }
        const std::string waited = std::to_string(whole_seconds(Clock::now() - m_lookup->started()));
        const std::string text = "the lookup of the name '" + host + "' has had no answer for " + waited + " s";
        if (Clock::now() >= until) {
            return Found{{}, text, true, false};
        }
        if (progress) {
            progress(text, true);
        }
    }
    auto answer = m_lookup->answer();
    if (!answer.failure.empty()) {
        return Found{{}, "the name '" + host + "' did not resolve: " + answer.failure, false, false};
    }
    return Found{std::move(answer.addresses), {}, false, false};
}

ConnectTarget ServerEndpointResolver::resolve(const std::string& endpoint, std::optional<Clock::time_point> reach_by,
                                              std::chrono::milliseconds limit, int interrupt,
                                              const ReachProgress& progress) {
    const bool ipc = endpoint.compare(0, IPC_PREFIX.size(), IPC_PREFIX) == 0;
    const auto tcp = ipc ? std::nullopt : host_and_port(endpoint);
    if (!ipc && !tcp) {
        return {endpoint, endpoint.find('[') != std::string::npos};
    }
    // Without a bound an ipc:// path is left to ZeroMQ untried, as a server may bind it later.
    if (ipc && !reach_by) {
        return {endpoint, false};
    }
    const auto until = reach_by.value_or(Clock::now() + limit);
    const auto cannot_reach = [&endpoint](const std::string& reason) {
        return Unreachable("Cannot reach the server at " + endpoint + ": " + reason);
    };
    for (;;) {
        Found found;
        if (ipc) {
            if (auto address = unix_address(endpoint.substr(IPC_PREFIX.size()))) {
                found.addresses.push_back(std::move(*address));
            } else {
                throw cannot_reach("its socket path does not fit a Unix socket address");
            }
        } else {
            found = find_addresses(tcp->host, tcp->port, until, interrupt, progress);
        }
        if (found.interrupted) {
            throw WaitCutShort("Connecting to the server at " + endpoint + " cut short: the client is ending");
        }
        std::string reason = found.failure;
        bool silent = found.silent;
        if (!found.addresses.empty()) {
            const RaceOutcome outcome = ConnectionRace::run(found.addresses, until, interrupt);
            if (outcome.winner) {
                const SocketAddress& winner = found.addresses[*outcome.winner];
                return {winner.endpoint, winner.ipv6()};
            }
            if (outcome.interrupted) {
                throw WaitCutShort("Connecting to the server at " + endpoint + " cut short: the client is ending");
            }
            reason = describe(found.addresses, outcome, silent);
            if (!reach_by) {
                // ZeroMQ keeps trying the address it is given: one that may answer yet, if any.
                const auto& failures = outcome.failures;
                const auto quiet = std::find(failures.begin(), failures.end(), "no answer");
                const auto ipv4 = std::find_if(found.addresses.begin(), found.addresses.end(),
                                               [](const SocketAddress& a) { return !a.ipv6(); });
                const SocketAddress& fallback =
                        quiet != failures.end() ? found.addresses[static_cast<std::size_t>(quiet - failures.begin())]
                        : ipv4 != found.addresses.end() ? *ipv4
                                                        : found.addresses.front();
                return {fallback.endpoint, fallback.ipv6()};
            }
        }
        if (!reach_by || Clock::now() >= until) {
            throw cannot_reach(reason);
        }
        if (progress) {
            progress(reason, silent);
        }
        const auto pause = found.addresses.empty() && !silent ? lookup_pause : round_pause;
        if (!pause_until(std::min(until, Clock::now() + pause), interrupt)) {
            throw WaitCutShort("Connecting to the server at " + endpoint + " cut short: the client is ending");
        }
    }
}

}  // namespace ipc_tools
