#include "ipc_tools/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace ipc_tools {

namespace {

// Fills in the texts of a TCP address whose socket address is set.
SocketAddress with_texts(SocketAddress address, std::uint16_t port) {
    char host[INET6_ADDRSTRLEN] = {};
    const void* raw =
            address.ipv6() ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address.storage).sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address.storage).sin_addr);
    inet_ntop(address.storage.ss_family, raw, host, sizeof(host));
    address.shown = (address.ipv6() ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
    address.endpoint = "tcp://" + address.shown;
    return address;
}

SocketAddress from_sockaddr(const sockaddr* raw, socklen_t length, std::uint16_t port) {
    SocketAddress address;
    std::memcpy(&address.storage, raw, std::min<std::size_t>(length, sizeof(address.storage)));
    address.length = length;
    return with_texts(std::move(address), port);
}

bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool is_localhost(const std::string& host) {
    static const std::string LOCALHOST = "localhost";
    static const std::string SUFFIX = ".localhost";
    std::string name = host;
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return same_name(name, LOCALHOST) ||
           (name.size() > SUFFIX.size() && same_name(name.substr(name.size() - SUFFIX.size()), SUFFIX));
}

}  // namespace

std::optional<SocketAddress> numeric_address(const std::string& host, std::uint16_t port) {
    SocketAddress address;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    return with_texts(std::move(address), port);
}

std::optional<SocketAddress> unix_address(const std::string& path) {
    SocketAddress address;
    auto& un = reinterpret_cast<sockaddr_un&>(address.storage);
    if (path.empty() || path.size() >= sizeof(un.sun_path)) {
        return std::nullopt;
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    // An abstract name has no file and no terminating zero: its length is part of it.
    const bool abstract = path.front() == '@';
    if (abstract) {
        un.sun_path[0] = '\0';
    }
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
    address.endpoint = "ipc://" + path;
    address.shown = path;
    return address;
}

std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses) {
    std::vector<SocketAddress> first_family;
    std::vector<SocketAddress> other_family;
    for (const auto& address : addresses) {
        const auto same = [&address](const SocketAddress& other) { return other.endpoint == address.endpoint; };
        if (std::any_of(first_family.begin(), first_family.end(), same) ||
            std::any_of(other_family.begin(), other_family.end(), same)) {
            continue;
        }
        (address.storage.ss_family == addresses.front().storage.ss_family ? first_family : other_family)
                .push_back(address);
    }
    std::vector<SocketAddress> ordered;
    for (std::size_t i = 0; i < std::max(first_family.size(), other_family.size()); ++i) {
        if (i < first_family.size()) {
            ordered.push_back(first_family[i]);
        }
        if (i < other_family.size()) {
            ordered.push_back(other_family[i]);
        }
    }
    return ordered;
}

namespace {

// c-ares counts its initialisations: this library's lasts while the library is loaded, and a host
// that uses c-ares itself keeps its own.
class AresLibrary {
public:
    AresLibrary() : m_status(ares_library_init(ARES_LIB_INIT_ALL)) {}
    ~AresLibrary() {
        if (m_status == ARES_SUCCESS) {
            ares_library_cleanup();
        }
    }
    AresLibrary(const AresLibrary&) = delete;
    AresLibrary& operator=(const AresLibrary&) = delete;
    int status() const { return m_status; }

private:
    const int m_status;
};

const AresLibrary ares_library;

// The resolver's word in the system's own texts (those of getaddrinfo), with c-ares's where the
// system has none as precise.
std::string resolver_reason(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
            return gai_strerror(EAI_NONAME);
        case ARES_ENODATA:
            return gai_strerror(EAI_NODATA);
        case ARES_ENOMEM:
            return std::strerror(ENOMEM);
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
            return std::string(gai_strerror(EAI_AGAIN)) + " (" + ares_strerror(status) + ")";
        default:
            return ares_strerror(status);
    }
}

}  // namespace

struct NameLookup::State {
    State(std::string name, std::uint16_t number)
        : host(std::move(name)), port(number), started(std::chrono::steady_clock::now()) {}

    const std::string host;
    const std::uint16_t port;
    const std::chrono::steady_clock::time_point started;
    ares_channel channel = nullptr;
    std::vector<pollfd> sockets;  // c-ares's, with what each waits for
    bool done = false;
    LookupAnswer answer;

    void finish(LookupAnswer found) {
        if (!done) {
            answer = std::move(found);
            done = true;
        }
    }

    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto& sockets = static_cast<State*>(data)->sockets;
        const auto found =
                std::find_if(sockets.begin(), sockets.end(), [fd](const pollfd& item) { return item.fd == fd; });
        if (readable == 0 && writable == 0) {
            if (found != sockets.end()) {
                sockets.erase(found);
            }
            return;
        }
        const auto events = static_cast<short>((readable != 0 ? POLLIN : 0) | (writable != 0 ? POLLOUT : 0));
        if (found == sockets.end()) {
            sockets.push_back(pollfd{fd, events, 0});
        } else {
            found->events = events;
        }
    }

    static void on_answer(void* data, int status, int /*timeouts*/, ares_addrinfo* result) {
        auto& state = *static_cast<State*>(data);
        LookupAnswer found;
        if (status == ARES_SUCCESS && result != nullptr) {
            std::vector<SocketAddress> addresses;
            for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
                if (node->ai_family == AF_INET || node->ai_family == AF_INET6) {
                    addresses.push_back(from_sockaddr(node->ai_addr, node->ai_addrlen, state.port));
                }
            }
            if (addresses.empty()) {
                found.failure = "it has no IPv4 or IPv6 address";
            } else {
                found.addresses = interleave_families(addresses);
            }
        } else if (is_localhost(state.host)) {
            // Not in the hosts file: the loopback addresses, as RFC 6761 has it, never a name server's.
            found.addresses = {*numeric_address("::1", state.port), *numeric_address("127.0.0.1", state.port)};
        } else {
            found.failure = resolver_reason(status);
        }
        if (result != nullptr) {
            ares_freeaddrinfo(result);
        }
        state.finish(std::move(found));
    }
};

NameLookup::NameLookup(std::string host, std::uint16_t port) : m_state(std::make_unique<State>(std::move(host), port)) {
    State& state = *m_state;
    if (ares_library.status() != ARES_SUCCESS) {
        state.finish(LookupAnswer{{}, resolver_reason(ares_library.status())});
        return;
    }
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &State::on_socket_state;
    options.sock_state_cb_data = &state;
    // localhost is never a name server's to answer: the hosts file, else loopback.
    char files_only[] = "f";
    if (is_localhost(state.host)) {
        options.lookups = files_only;
        mask |= ARES_OPT_LOOKUPS;
    }
    const int status = ares_init_options(&state.channel, &options, mask);
    if (status != ARES_SUCCESS) {
        state.channel = nullptr;
        state.finish(LookupAnswer{{}, resolver_reason(status)});
        return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    ares_getaddrinfo(state.channel, state.host.c_str(), service.c_str(), &hints, &State::on_answer, &state);
}

NameLookup::~NameLookup() {
    if (m_state->channel != nullptr) {
        // Cancels the lookup (its callback runs now, while the state is still there) and closes its sockets.
        ares_destroy(m_state->channel);
    }
}

bool NameLookup::wait(std::chrono::steady_clock::time_point until, int interrupt) {
    State& state = *m_state;
    while (!state.done) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        timeval most{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        timeval next{};
        const timeval* wake = ares_timeout(state.channel, &most, &next);
        const auto wake_ms = static_cast<int>(wake->tv_sec * 1000 + (wake->tv_usec + 999) / 1000);
        std::vector<pollfd> items = state.sockets;
        items.push_back(pollfd{interrupt, POLLIN, 0});
        const int ready = poll(items.data(), items.size(), wake_ms);
        if (ready < 0 && errno != EINTR) {
            state.finish(LookupAnswer{{}, std::strerror(errno)});
            break;
        }
        if (ready > 0 && items.back().revents != 0) {
            return false;
        }
        items.pop_back();
        bool processed = false;
        for (const auto& item : items) {
            if (ready > 0 && item.revents != 0) {
                const bool readable = (item.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool writable = (item.revents & POLLOUT) != 0;
                ares_process_fd(state.channel, readable ? item.fd : ARES_SOCKET_BAD,
                                writable ? item.fd : ARES_SOCKET_BAD);
                processed = true;
            }
        }
        if (!processed) {
            // Only the time went by: c-ares retries or gives up.
            ares_process_fd(state.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }
    return true;
}

bool NameLookup::answered() const { return m_state->done; }

const LookupAnswer& NameLookup::answer() const { return m_state->answer; }

const std::string& NameLookup::host() const { return m_state->host; }

std::uint16_t NameLookup::port() const { return m_state->port; }

std::chrono::steady_clock::time_point NameLookup::started() const { return m_state->started; }

}  // namespace ipc_tools
