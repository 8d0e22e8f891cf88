#include "ipc_tools/server_endpoint_resolver.h"

#include "ipc_tools/connection_race.h"
#include "ipc_tools/request_errors.h"

#include <poll.h>

#include <cstring>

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
    if (auto numeric = numeric_address(host, port)) {
        return Found{{std::move(*numeric)}, {}, false, false};
    }
    const bool same_name = m_lookup && m_lookup->host() == host && m_lookup->port() == port;
    if (!same_name) {
        m_last_failure.clear();
    }
    const bool reusable = same_name && (!m_lookup->answered() || (m_lookup->answer().failure.empty() &&
                                                                  Clock::now() - m_lookup->started() < lookup_reuse));
    if (!reusable) {
        m_lookup.reset();  // cancelled, its sockets closed, before another starts
        m_lookup = std::make_unique<NameLookup>(host, port);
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
        std::string text = "the lookup of the name '" + host + "' has had no answer for " + waited + " s";
        if (!m_last_failure.empty()) {
            // The name server's last word says more than the silence of the lookup asked again.
            text = "the name '" + host + "' did not resolve: " + m_last_failure + "; asked again, no answer yet";
        }
        if (Clock::now() >= until) {
            return Found{{}, text, m_last_failure.empty(), false};
        }
        if (progress) {
            progress(text, m_last_failure.empty());
        }
    }
    const auto& answer = m_lookup->answer();
    if (!answer.failure.empty()) {
        m_last_failure = answer.failure;
        return Found{{}, "the name '" + host + "' did not resolve: " + answer.failure, false, false};
    }
    m_last_failure.clear();
    return Found{answer.addresses, {}, false, false};
}

ConnectTarget ServerEndpointResolver::resolve(const std::string& endpoint, std::optional<Clock::time_point> reach_by,
                                              std::chrono::milliseconds limit, int interrupt,
                                              const ReachProgress& progress) {
    const bool ipc = endpoint.compare(0, IPC_PREFIX.size(), IPC_PREFIX) == 0;
    const auto tcp = ipc ? std::nullopt : host_and_port(endpoint);
    if (!ipc && !tcp) {
        return {endpoint, endpoint.find('[') != std::string::npos, std::nullopt};
    }
    if (ipc) {
        // One address: ZeroMQ's to connect to as it reads it ("@name" an abstract socket).
        auto address = unix_address(endpoint.substr(IPC_PREFIX.size()));
        if (!address) {
            throw Unreachable("Cannot reach the server at " + endpoint +
                              ": its socket path does not fit a Unix socket address");
        }
        return {endpoint, false, std::move(address)};
    }
    const auto until = reach_by.value_or(Clock::now() + limit);
    const auto cannot_reach = [&endpoint](const std::string& reason) {
        return Unreachable("Cannot reach the server at " + endpoint + ": " + reason);
    };
    const auto cut_short = [&endpoint] {
        return WaitCutShort("Connecting to the server at " + endpoint + " cut short: the client is ending");
    };
    for (;;) {
        Found found = find_addresses(tcp->host, tcp->port, until, interrupt, progress);
        if (found.interrupted) {
            throw cut_short();
        }
        std::string reason = found.failure;
        bool silent = found.silent;
        if (found.addresses.size() == 1) {
            const SocketAddress& only = found.addresses.front();
            return {only.endpoint, only.ipv6(), only};
        }
        if (!found.addresses.empty()) {
            const RaceOutcome outcome = ConnectionRace::run(found.addresses, until, interrupt);
            if (outcome.winner) {
                const SocketAddress& winner = found.addresses[*outcome.winner];
                return {winner.endpoint, winner.ipv6(), std::nullopt};
            }
            if (outcome.interrupted) {
                throw cut_short();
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
                return {fallback.endpoint, fallback.ipv6(), std::nullopt};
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
            throw cut_short();
        }
    }
}

namespace {

// The least a watch waits for ZeroMQ's first attempt, however late it starts: a server that accepts
// at once is reached.
constexpr std::chrono::milliseconds FIRST_ATTEMPT_GRACE{100};
// How long the client's own try of an address whose attempt failed may take to learn why.
constexpr std::chrono::milliseconds DIAGNOSIS_LIMIT{250};
const char* const WATCH_ENDPOINT = "inproc://connection-watch";  // one per context, and a context per broker

}  // namespace

std::unique_ptr<ConnectionWatch> ConnectionWatch::start(zmq::context_t& context, zmq::socket_t& socket) {
    if (zmq_socket_monitor(socket.handle(), WATCH_ENDPOINT,
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
        return nullptr;
    }
    try {
        zmq::socket_t events(context, zmq::socket_type::pair);
        events.set(zmq::sockopt::linger, 0);
        // Unbounded: the watch may outlast its reading, and ZeroMQ's I/O thread would block on a
        // full monitor queue. Events come only with connection attempts.
        events.set(zmq::sockopt::rcvhwm, 0);
        events.connect(WATCH_ENDPOINT);
        return std::unique_ptr<ConnectionWatch>(new ConnectionWatch(socket, std::move(events)));
    } catch (const zmq::error_t&) {
        zmq_socket_monitor(socket.handle(), nullptr, 0);
        return nullptr;
    }
}

ConnectionWatch::ConnectionWatch(zmq::socket_t& socket, zmq::socket_t events)
    : m_socket(socket), m_events(std::move(events)) {}

ConnectionWatch::~ConnectionWatch() {
    zmq_socket_monitor(m_socket.handle(), nullptr, 0);
    m_events.close();
}

std::optional<std::uint16_t> ConnectionWatch::next_event() {
    // A frame of the event's number and value, then one of the endpoint.
    zmq::message_t head;
    zmq::message_t tail;
    if (!m_events.recv(head, zmq::recv_flags::dontwait) || !head.more() ||
        !m_events.recv(tail, zmq::recv_flags::dontwait) || head.size() < sizeof(std::uint16_t)) {
        return std::nullopt;
    }
    std::uint16_t event = 0;
    std::memcpy(&event, head.data(), sizeof(event));
    return event;
}

void ConnectionWatch::await_first_attempt(std::chrono::milliseconds limit) {
    zmq_pollitem_t item{m_events.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, static_cast<long>(limit.count())) > 0) {
        m_first_event = next_event();
    }
}

void ConnectionWatch::await(const SocketAddress& address, const std::string& endpoint, Clock::time_point until,
                            int interrupt, const ReachProgress& progress) {
    const auto started = Clock::now();
    const auto end = std::max(until, started + FIRST_ATTEMPT_GRACE);
    const std::string silence = "no answer to the connection attempt (" + address.shown + ")";
    std::string reason = silence;
    auto last_told = started;
    Clock::time_point last_diagnosis{};
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) {
            throw Unreachable("Cannot reach the server at " + endpoint + ": " + reason);
        }
        // A silence is told of each second it lasts.
        const auto wake = std::min(end, last_told + std::chrono::seconds(1));
        zmq_pollitem_t items[2] = {{m_events.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, interrupt, ZMQ_POLLIN, 0}};
        const auto left =
                std::max(std::chrono::ceil<std::chrono::milliseconds>(wake - now), std::chrono::milliseconds(0));
        const int ready = zmq_poll(items, interrupt >= 0 ? 2 : 1, m_first_event ? 0L : static_cast<long>(left.count()));
        if (ready > 0 && (items[1].revents & ZMQ_POLLIN) != 0) {
            throw WaitCutShort("Connecting to the server at " + endpoint + " cut short: the client is ending");
        }
        std::optional<std::uint16_t> event = std::exchange(m_first_event, std::nullopt);
        if (!event && ready > 0 && (items[0].revents & ZMQ_POLLIN) != 0) {
            event = next_event();
        }
        if (!event) {
            if (Clock::now() >= last_told + std::chrono::seconds(1)) {
                last_told = Clock::now();
                if (progress) {
                    progress(reason, reason == silence);
                }
            }
            continue;
        }
        if (*event == ZMQ_EVENT_CONNECT_DELAYED) {
            continue;  // under way
        }
        if (*event == ZMQ_EVENT_CONNECTED) {
            return;
        }
        // An attempt failed; ZeroMQ retries by itself. Its reason is learnt by a try of the
        // client's own, a round's pause apart.
        if (Clock::now() - last_diagnosis < ServerEndpointResolver::round_pause) {
            continue;
        }
        last_diagnosis = Clock::now();
        const auto outcome = ConnectionRace::run({address}, Clock::now() + DIAGNOSIS_LIMIT, interrupt);
        if (outcome.interrupted) {
            throw WaitCutShort("Connecting to the server at " + endpoint + " cut short: the client is ending");
        }
        if (outcome.winner) {
            continue;  // the server is there now: ZeroMQ's next attempt connects
        }
        bool silent = true;
        reason = describe({address}, outcome, silent);
        last_told = Clock::now();
        if (progress) {
            progress(reason, silent);
        }
    }
}

}  // namespace ipc_tools
