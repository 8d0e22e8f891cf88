#include "ipc_tools/connection_race.h"

#include "ipc_tools/descriptor_budget.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ipc_tools {

namespace {

using Clock = std::chrono::steady_clock;

const char* const NO_ANSWER = "no answer";

// A socket descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct Attempt {
    std::size_t index;
    Descriptor socket;
};

int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

}  // namespace

RaceOutcome ConnectionRace::run(const std::vector<SocketAddress>& addresses, Clock::time_point until, int interrupt) {
    RaceOutcome outcome;
    outcome.failures.assign(addresses.size(), std::string());
    std::vector<Attempt> under_way;
    std::size_t next = 0;
    Clock::time_point last_start{};
    bool start_now = true;  // nothing started yet, or the last attempt to end failed
    bool starved = false;   // no descriptor for the next attempt until one under way ends
    bool polled = false;
    const auto give_up_waiting = [&outcome, &under_way] {
        for (const auto& attempt : under_way) {
            outcome.failures[attempt.index] = NO_ANSWER;
        }
        return outcome;
    };
    for (;;) {
        const auto now = Clock::now();
        while (next < addresses.size() && !starved &&
               (under_way.empty() || start_now || now - last_start >= attempt_delay)) {
            start_now = false;
            if (under_way.size() >= max_attempts_at_once) {
                outcome.failures[under_way.front().index] = NO_ANSWER;
                under_way.erase(under_way.begin());
            }
            const SocketAddress& address = addresses[next];
            Descriptor socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (socket.get() < 0 && is_descriptor_shortage(errno) && !under_way.empty()) {
                starved = true;
                break;
            }
            if (socket.get() >= 0 &&
                connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
                outcome.winner = next;
                return outcome;
            }
            if (socket.get() < 0 || errno != EINPROGRESS) {
                outcome.failures[next++] = std::strerror(errno);
                start_now = true;
                continue;
            }
            under_way.push_back(Attempt{next++, std::move(socket)});
            last_start = now;
        }
        if (under_way.empty()) {
            return outcome;
        }
        const auto patience_end = last_start + (next < addresses.size() ? attempt_delay : last_attempt_patience);
        if (polled && (now >= until || (next == addresses.size() && now >= patience_end))) {
            return give_up_waiting();
        }
        std::vector<pollfd> items;
        for (const auto& attempt : under_way) {
            items.push_back(pollfd{attempt.socket.get(), POLLOUT, 0});
        }
        items.push_back(pollfd{interrupt, POLLIN, 0});
        const auto wake = starved ? until : std::min(until, patience_end);
        const auto left =
                std::max(std::chrono::ceil<std::chrono::milliseconds>(wake - now), std::chrono::milliseconds(0));
        const int ready = poll(items.data(), items.size(), static_cast<int>(left.count()));
        polled = true;
        if (ready <= 0) {
            continue;
        }
        if (items.back().revents != 0) {
            outcome.interrupted = true;
            return give_up_waiting();
        }
        std::vector<Attempt> still_under_way;
        for (std::size_t k = 0; k < under_way.size(); ++k) {
            if (items[k].revents == 0) {
                still_under_way.push_back(std::move(under_way[k]));
                continue;
            }
            const int error = socket_error(under_way[k].socket.get());
            if (error == 0) {
                outcome.winner = under_way[k].index;
                return outcome;
            }
            outcome.failures[under_way[k].index] = std::strerror(error);
            start_now = true;
            starved = false;
        }
        under_way = std::move(still_under_way);
    }
}

}  // namespace ipc_tools
