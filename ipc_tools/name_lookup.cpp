#include "ipc_tools/name_lookup.h"

#include "ipc_tools/wake_signal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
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

std::vector<SocketAddress> hosts_file_addresses(const std::string& host, std::uint16_t port,
                                                const std::string& hosts_path) {
    std::vector<SocketAddress> found;
    std::ifstream file(hosts_path);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address;
        std::string name;
        if (!(words >> address)) {
            continue;
        }
        while (words >> name) {
            if (same_name(name, host)) {
                if (auto numeric = numeric_address(address, port)) {
                    found.push_back(std::move(*numeric));
                }
                break;
            }
        }
    }
    return found;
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
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    address.endpoint = "ipc://" + path;
    address.shown = path;
    return address;
}

std::optional<std::vector<SocketAddress>> local_addresses(const std::string& host, std::uint16_t port,
                                                          const std::string& hosts_path) {
    if (auto numeric = numeric_address(host, port)) {
        return std::vector<SocketAddress>{std::move(*numeric)};
    }
    auto listed = hosts_file_addresses(host, port, hosts_path);
    if (!listed.empty()) {
        return interleave_families(listed);
    }
    if (is_localhost(host)) {
        return std::vector<SocketAddress>{*numeric_address("::1", port), *numeric_address("127.0.0.1", port)};
    }
    return std::nullopt;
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

struct PendingLookup::State {
    State(std::string name, std::uint16_t number)
        : host(std::move(name)), port(number), started(std::chrono::steady_clock::now()) {}

    const std::string host;
    const std::uint16_t port;
    const std::chrono::steady_clock::time_point started;
    WakeSignal done_signal;  // readable once the answer is there
    std::mutex mutex;
    bool done = false;
    LookupAnswer answer;

    void finish(LookupAnswer found) {
        const std::lock_guard<std::mutex> lock(mutex);
        answer = std::move(found);
        done = true;
        done_signal.notify();
    }
};

namespace {

LookupAnswer look_up(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    LookupAnswer answer;
    if (result != 0) {
        answer.failure = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
        return answer;
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            addresses.push_back(from_sockaddr(entry->ai_addr, entry->ai_addrlen, port));
        }
    }
    freeaddrinfo(found);
    if (addresses.empty()) {
        answer.failure = "it has no IPv4 or IPv6 address";
    } else {
        answer.addresses = interleave_families(addresses);
    }
    return answer;
}

}  // namespace

PendingLookup::PendingLookup(std::string host, std::uint16_t port)
    : m_state(std::make_shared<State>(std::move(host), port)) {
    try {
        // Detached: the thread owns a share of the state, so an abandoned lookup ends on its own.
        std::thread([state = m_state] { state->finish(look_up(state->host, state->port)); }).detach();
    } catch (const std::system_error& error) {
        m_state->finish(LookupAnswer{{}, std::string("no thread for the lookup: ") + error.code().message()});
    }
}

bool PendingLookup::wait(std::chrono::steady_clock::time_point until, int interrupt) const {
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(m_state->mutex);
            if (m_state->done) {
                return true;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd items[2] = {{m_state->done_signal.fd(), POLLIN, 0}, {interrupt, POLLIN, 0}};
        const int ready = poll(items, 2, static_cast<int>(left.count()));
        if (ready > 0 && items[1].revents != 0 && items[0].revents == 0) {
            return false;
        }
    }
}

LookupAnswer PendingLookup::answer() const {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->answer;
}

const std::string& PendingLookup::host() const { return m_state->host; }

std::uint16_t PendingLookup::port() const { return m_state->port; }

std::chrono::steady_clock::time_point PendingLookup::started() const { return m_state->started; }

}  // namespace ipc_tools
