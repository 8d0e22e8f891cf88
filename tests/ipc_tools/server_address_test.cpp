// Every form of address a user writes reaches the server the name leads to, IPv4 or IPv6, whatever
// the hosts file says of localhost, and within the bound it was given whatever name resolution and
// the network do. The clients run in forked children with private mount (and network) namespaces,
// in which the test's own hosts file, resolv.conf and nsswitch.conf are bound over the system's.
#include "ipc_tools/connection_race.h"
#include "ipc_tools/request_broker.h"
#include "test_support/mute_name_server.h"
#include "test_support/private_system.h"
#include "test_support/slow_factor.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ipc_tools;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::time_margin;

const std::uint32_t REPLY_TIMEOUT_MS = 1000 * test_support::slow_factor;
const std::string SKIP_MARK = "SKIP: ";
const char* const DEBIAN_HOSTS =
        "127.0.0.1 localhost\n"
        "::1 localhost ip6-localhost ip6-loopback\n"
        "127.0.0.1 vexil-v4-host\n"
        "127.0.0.1 vexil-dual-host\n"
        "::1 vexil-dual-host\n"
        "::1 vexil-v6-host\n";
const char* const IPV4_ONLY_HOSTS =
        "127.0.0.1 localhost\n"
        "127.0.0.1 vexil-v4-host\n"
        "127.0.0.1 vexil-dual-host\n";

// REP sockets bound to 127.0.0.1, 0.0.0.0 and [::1] on ports of their own; each answers a
// heartbeat with its own bind address as the text.
class Servers {
public:
    Servers() {
        for (const std::string host : {"127.0.0.1", "0.0.0.0", "[::1]"}) {
            zmq::socket_t socket(m_context, zmq::socket_type::rep);
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::ipv6, host.front() == '[' ? 1 : 0);
            try {
                socket.bind("tcp://" + host + ":*");
            } catch (const zmq::error_t&) {
                continue;  // no IPv6 loopback here
            }
            const std::string bound = socket.get(zmq::sockopt::last_endpoint);
            m_ports[host] = bound.substr(bound.rfind(':') + 1);
            m_sockets.push_back(std::move(socket));
            m_hosts.push_back(host);
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~Servers() {
        m_context.shutdown();
        m_thread.join();
    }
    bool has(const std::string& host) const { return m_ports.count(host) != 0; }
    const std::string& port(const std::string& host) const { return m_ports.at(host); }

private:
    void serve() {
        std::vector<zmq::pollitem_t> items;
        for (auto& socket : m_sockets) {
            items.push_back({socket.handle(), 0, ZMQ_POLLIN, 0});
        }
        try {
            for (;;) {
                zmq::poll(items.data(), items.size(), std::chrono::milliseconds(-1));
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if ((items[i].revents & ZMQ_POLLIN) == 0) {
                        continue;
                    }
                    zmq::message_t request;
                    (void)m_sockets[i].recv(request);
                    zmq::message_t reply;
                    Message(HEARTBEAT_ECHO, "", 0, m_hosts[i]).transfer_to_zmq(reply);
                    m_sockets[i].send(reply, zmq::send_flags::none);
                }
            }
        } catch (const zmq::error_t&) {
            // The context was shut down.
        }
        for (auto& socket : m_sockets) {
            socket.close();
        }
    }

    zmq::context_t m_context;
    std::vector<zmq::socket_t> m_sockets;
    std::vector<std::string> m_hosts;
    std::map<std::string, std::string> m_ports;
    std::thread m_thread;
};

// Which server a heartbeat sent to `address` reached; the error text when none answered.
std::string server_reached(const std::string& address, std::optional<Clock::time_point> reach_by = std::nullopt,
                           std::uint32_t timeout_ms = REPLY_TIMEOUT_MS) {
    try {
        RequestBroker broker;
        broker.prepare_connection(address, timeout_ms, reach_by);
        Message request(HEARTBEAT_PING, "", 0, std::string());
        Message reply;
        broker.send_request(request, reply);
        const auto* text = reply.get_message_data()->content_as_SimpleReplyData()->text();
        return text != nullptr ? text->str() : std::string();
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The address forms that lead to each server under the hosts file; `dual` when localhost is
// both 127.0.0.1 and ::1 there.
std::vector<std::pair<std::string, std::string>> forms(const Servers& servers, bool dual) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
        const std::string& port = servers.port(host);
        for (const std::string& address :
             {"tcp://localhost:" + port, "localhost:" + port, port, "tcp://127.0.0.1:" + port,
              "tcp://vexil-v4-host:" + port, "vexil-dual-host:" + port, "TCP://LocalHost:" + port}) {
            cases.emplace_back(address, host);
        }
    }
    if (servers.has("[::1]")) {
        const std::string& port = servers.port("[::1]");
        for (const std::string& address : {"tcp://[::1]:" + port, "[::1]:" + port, "Tcp://[::1]:" + port}) {
            cases.emplace_back(address, "[::1]");
        }
        if (dual) {
            for (const std::string& address : {"tcp://localhost:" + port, "localhost:" + port, port,
                                               "tcp://vexil-dual-host:" + port, "vexil-v6-host:" + port}) {
                cases.emplace_back(address, "[::1]");
            }
        }
    }
    return cases;
}

// Runs `body` under `system`: its failures are the test's; a body that answers SKIP_MARK and a
// reason, or a machine without namespaces, skips the test.
#define EXPECT_ISOLATED(system, body, limit)                                    \
    do {                                                                        \
        const auto run = test_support::run_isolated((system), (body), (limit)); \
        if (!run.skip.empty()) {                                                \
            GTEST_SKIP() << run.skip;                                           \
        }                                                                       \
        if (run.failures.compare(0, SKIP_MARK.size(), SKIP_MARK) == 0) {        \
            GTEST_SKIP() << run.failures.substr(SKIP_MARK.size());              \
        }                                                                       \
        EXPECT_EQ("", run.failures);                                            \
    } while (false)

// Every form of `forms` under `hosts` reaches its server.
std::string failing_forms(bool dual) {
    std::string failures;
    const Servers servers;
    if (!servers.has("[::1]")) {
        std::fputs("No IPv6 loopback here: the forms for a server on [::1] are left out.\n", stderr);
    }
    for (const auto& [address, expected] : forms(servers, dual)) {
        const std::string reached = server_reached(address);
        if (reached != expected) {
            failures += "'" + address + "' for the server on " + expected + ": " + reached + "\n";
        }
    }
    return failures;
}

std::string seconds_text(Clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(duration).count()) + " ms";
}

// Records what the broker tells of rounds that did not reach the server.
class UnreachableRecorder : public LinkObserver {
public:
    void server_silent(MessageType, Clock::time_point) override {}
    void server_heard(Clock::time_point) override {}
    void server_unreachable(const std::string& reason, bool silent, Clock::time_point) override {
        if (!m_first) {
            m_first = Told{reason, silent, Clock::now()};
        }
    }
    struct Told {
        std::string reason;
        bool silent;
        Clock::time_point at;
    };
    const std::optional<Told>& first() const { return m_first; }

private:
    std::optional<Told> m_first;
};

using test_support::MuteNameServer;

// Runs `command` through the shell; its output when it failed.
std::optional<std::string> shell_failure(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return std::string("popen failed");
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    return pclose(pipe) == 0 ? std::nullopt : std::optional<std::string>(output);
}

}  // namespace

TEST(ServerAddressTest, every_form_reaches_its_server_when_localhost_is_both_ipv4_and_ipv6) {
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", DEBIAN_HOSTS}}, false}),
                    [] { return failing_forms(true); }, time_margin(milliseconds(60000)));
}

TEST(ServerAddressTest, every_form_reaches_its_server_when_localhost_is_ipv4_only) {
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", IPV4_ONLY_HOSTS}}, false}),
                    [] { return failing_forms(false); }, time_margin(milliseconds(60000)));
}

TEST(ServerAddressTest, schemes_are_read_in_any_case_and_others_are_refused_naming_them) {
    EXPECT_EQ("tcp://Host:5555", server_endpoint("TCP://Host:5555"));
    EXPECT_EQ("ipc:///Tmp/Server", server_endpoint("IPC:///Tmp/Server"));
    const test_support::TempDir dir;
    zmq::context_t context;
    zmq::socket_t server(context, zmq::socket_type::rep);
    server.set(zmq::sockopt::linger, 0);
    server.set(zmq::sockopt::rcvtimeo, static_cast<int>(test_support::condition_timeout.count()));
    server.bind(dir.ipc_endpoint());
    std::thread answer([&server] {
        zmq::message_t request;
        if (server.recv(request)) {
            zmq::message_t reply;
            Message(HEARTBEAT_ECHO, "", 0, "ipc").transfer_to_zmq(reply);
            server.send(reply, zmq::send_flags::none);
        }
    });
    EXPECT_EQ("ipc", server_reached("IPC://" + dir.ipc_endpoint().substr(6)));
    answer.join();
    // A Linux abstract socket has no file: ZeroMQ takes "@name" as it is, with a bound or without.
    zmq::socket_t abstract(context, zmq::socket_type::rep);
    abstract.set(zmq::sockopt::linger, 0);
    abstract.set(zmq::sockopt::rcvtimeo, static_cast<int>(test_support::condition_timeout.count()));
    abstract.bind("ipc://@vexil-abstract-" + std::to_string(getpid()));
    std::thread answer_abstract([&abstract] {
        for (int i = 0; i < 2; ++i) {
            zmq::message_t request;
            if (abstract.recv(request)) {
                zmq::message_t reply;
                Message(HEARTBEAT_ECHO, "", 0, "abstract").transfer_to_zmq(reply);
                abstract.send(reply, zmq::send_flags::none);
            }
        }
    });
    const std::string abstract_address = "ipc://@vexil-abstract-" + std::to_string(getpid());
    EXPECT_EQ("abstract", server_reached(abstract_address));
    EXPECT_EQ("abstract", server_reached(abstract_address, Clock::now() + milliseconds(REPLY_TIMEOUT_MS)));
    answer_abstract.join();
    RequestBroker broker;
    try {
        broker.prepare_connection("udp://host:5555", REPLY_TIMEOUT_MS);
        ADD_FAILURE() << "udp:// accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string("Cannot connect to the address 'udp://host:5555': its scheme 'udp://' is none a client "
                              "connects with: use tcp:// or ipc://"),
                  error.what());
    }
}

// A forked child finds a resolver lock held for ever when a parent thread held it at the fork; the
// host program's threads look names up while the library's threads connect.
TEST(ServerAddressTest, children_forked_beside_connecting_and_resolving_threads_connect_and_end) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes cannot be forked beside busy threads (their own locks)";
#endif
    const auto body = [] {
        const Servers servers;
        const std::string host = servers.has("[::1]") ? "[::1]" : "127.0.0.1";
        const std::string address = "tcp://localhost:" + servers.port(host);
        // The process's first connection, as a program makes it before its threads: a fork while a
        // thread builds the library's statics would leave the child waiting on their guard.
        if (server_reached(address) != host) {
            return std::string("the parent did not reach its server\n");
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                while (!stop.load()) {
                    server_reached(address, Clock::now() + milliseconds(REPLY_TIMEOUT_MS));
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop.load()) {
                addrinfo* found = nullptr;
                if (getaddrinfo("localhost", "5555", nullptr, &found) == 0) {
                    freeaddrinfo(found);
                }
            }
        });
        constexpr int FORKS = 200;
        int hung = 0;
        int failed = 0;
        for (int i = 0; i < FORKS; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                const auto reached = server_reached(address, Clock::now() + milliseconds(2 * REPLY_TIMEOUT_MS));
                _exit(reached == host ? 0 : 1);
            }
            const auto deadline = Clock::now() + time_margin(milliseconds(5000));
            int status = 0;
            while (waitpid(child, &status, WNOHANG) != child) {
                if (Clock::now() > deadline) {
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    ++hung;
                    break;
                }
                std::this_thread::sleep_for(milliseconds(1));
            }
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        stop.store(true);
        for (auto& thread : threads) {
            thread.join();
        }
        return hung == 0 && failed == 0 ? std::string()
                                        : "of " + std::to_string(FORKS) + " children " + std::to_string(hung) +
                                                  " hung and " + std::to_string(failed - hung) + " failed\n";
    };
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", DEBIAN_HOSTS}}, true}), body,
                    time_margin(milliseconds(120000)));
}

// A name server that never answers: each bound holds, the broker goes at once, and the error names
// the name.
TEST(ServerAddressTest, a_name_server_that_never_answers_costs_the_bound_and_no_more) {
    const auto body = [] {
        const MuteNameServer name_server;
        if (!name_server.bound()) {
            return SKIP_MARK + "no UDP port 53 for the test's name server";
        }
        std::string failures;
        const auto check = [&failures](const std::string& what, milliseconds bound,
                                       const std::function<std::string()>& attempt) {
            const auto start = Clock::now();
            const std::string outcome = attempt();
            const auto took = Clock::now() - start;
            if (took > bound + time_margin(milliseconds(500))) {
                failures += what + " took " + seconds_text(took) + " for a bound of " + seconds_text(bound) + "\n";
            }
            if (outcome.find("the lookup of the name 'vexil-nowhere' has had no answer") == std::string::npos) {
                failures += what + ": " + outcome + "\n";
            }
        };
        const milliseconds bound(2000);
        check("with a bound", bound,
              [&bound] { return server_reached("tcp://vexil-nowhere:5555", Clock::now() + bound); });
        // Without one, a round lasts as long as a request's polls, a second at least.
        check("without a bound", milliseconds(1000),
              [] { return server_reached("vexil-nowhere:5555", std::nullopt, 100); });
        if (name_server.queries() == 0) {
            failures += "the name server was never asked\n";
        }
        return failures;
    };
    EXPECT_ISOLATED((test_support::PrivateSystem{
                            {{"/etc/hosts", DEBIAN_HOSTS}, {"/etc/resolv.conf", "nameserver 127.0.0.1\n"}}, true}),
                    body, time_margin(milliseconds(60000)));
}

// Addresses that drop connection attempts, before the one of the server, hide it no more than the
// attempts' delays: eight IPv4 addresses before the server's, and 127.0.0.1 before [::1] where IPv4
// is preferred.
TEST(ServerAddressTest, addresses_that_drop_connection_attempts_do_not_hide_a_later_one) {
    const auto body = [] {
        const Servers servers;
        if (!servers.has("[::1]")) {
            return SKIP_MARK + "no IPv6 loopback";
        }
        const std::string v4_port = servers.port("0.0.0.0");
        const std::string v6_port = servers.port("[::1]");
        const auto nft = shell_failure(
                "nft add table inet vexil && nft add chain inet vexil in '{ type filter hook "
                "input priority 0; }' && nft add rule inet vexil in ip daddr 127.0.0.2-127.0.0.9 "
                "tcp dport " +
                v4_port + " drop && nft add rule inet vexil in ip daddr 127.0.0.1 tcp dport " + v6_port + " drop");
        if (nft) {
            return SKIP_MARK + "nft cannot drop packets here: " + *nft;
        }
        std::string failures;
        const auto check = [&failures](const std::string& address, const std::string& expected, milliseconds bound) {
            const auto start = Clock::now();
            const std::string reached = server_reached(address, start + milliseconds(10000));
            const auto took = Clock::now() - start;
            if (reached != expected || took > bound + time_margin(milliseconds(500))) {
                failures += address + ": " + reached + " after " + seconds_text(took) + "\n";
            }
        };
        check("vexil-drops-eight:" + v4_port, "0.0.0.0", 8 * ConnectionRace::attempt_delay);
        check("vexil-drops-v4:" + v6_port, "[::1]", ConnectionRace::attempt_delay);
        return failures;
    };
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (int i = 2; i <= 9; ++i) {
        hosts += "127.0.0." + std::to_string(i) + " vexil-drops-eight\n";
    }
    // Last also in the resolver's own order (its prefix shares the fewest bits with 127.0.0.1).
    hosts += "127.0.0.10 vexil-drops-eight\n127.0.0.1 vexil-drops-v4\n::1 vexil-drops-v4\n";
    // IPv4 preferred, so that the resolver's order too puts the dropping 127.0.0.1 first.
    const std::string gai_conf = "precedence ::ffff:0:0/96 100\n";
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", hosts}, {"/etc/gai.conf", gai_conf}}, true}), body,
                    time_margin(milliseconds(60000)));
}

// A server that starts listening on [::1] while a client connects to localhost is reached soon
// after, though localhost is 127.0.0.1 too.
TEST(ServerAddressTest, a_server_that_starts_late_on_ipv6_is_reached_soon_after) {
    const auto body = [] {
        std::string port;
        {
            zmq::context_t context;
            zmq::socket_t probe(context, zmq::socket_type::rep);
            probe.set(zmq::sockopt::ipv6, 1);
            try {
                probe.bind("tcp://[::1]:*");
            } catch (const zmq::error_t&) {
                return SKIP_MARK + "no IPv6 loopback";
            }
            const std::string bound = probe.get(zmq::sockopt::last_endpoint);
            port = bound.substr(bound.rfind(':') + 1);
        }
        zmq::context_t context;
        std::atomic<Clock::rep> listening_since{0};
        std::thread server([&] {
            std::this_thread::sleep_for(milliseconds(1000));
            zmq::socket_t socket(context, zmq::socket_type::rep);
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::ipv6, 1);
            socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(test_support::condition_timeout.count()));
            socket.bind("tcp://[::1]:" + port);
            listening_since.store(Clock::now().time_since_epoch().count());
            zmq::message_t request;
            if (socket.recv(request)) {
                zmq::message_t reply;
                Message(HEARTBEAT_ECHO, "", 0, "[::1]").transfer_to_zmq(reply);
                socket.send(reply, zmq::send_flags::none);
            }
        });
        const std::string reached = server_reached("localhost:" + port, Clock::now() + milliseconds(10000));
        const auto late = Clock::now() - Clock::time_point(Clock::duration(listening_since.load()));
        server.join();
        std::string failures;
        if (reached != "[::1]" || late > time_margin(milliseconds(1000))) {
            failures = reached + " " + seconds_text(late) + " after the server began to listen\n";
        }
        return failures;
    };
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", DEBIAN_HOSTS}}, true}), body,
                    time_margin(milliseconds(60000)));
}

// What the system says is told at once, and is the error at the bound.
TEST(ServerAddressTest, the_reason_the_system_gives_is_told_at_once_and_ends_the_attempt) {
    const auto body = [] {
        const test_support::TempDir dir;
        zmq::context_t context;
        zmq::socket_t listening(context, zmq::socket_type::rep);
        listening.set(zmq::sockopt::linger, 0);
        const std::string closed_dir = dir.path("closed");
        mkdir(closed_dir.c_str(), 0700);
        listening.bind("ipc://" + closed_dir + "/server.sock");
        std::string failures;
        const auto check = [&failures](const std::string& address, const std::string& reason) {
            RequestBroker broker;
            UnreachableRecorder recorder;
            broker.set_link_observer(&recorder);
            const auto start = Clock::now();
            std::string error = "reached";
            try {
                broker.prepare_connection(address, REPLY_TIMEOUT_MS, start + milliseconds(600));
            } catch (const Unreachable& unreachable) {
                error = unreachable.what();
            }
            const auto& told = recorder.first();
            if (error.find(reason) == std::string::npos || !told || told->silent ||
                told->reason.find(reason) == std::string::npos || told->at - start > time_margin(milliseconds(300))) {
                failures += address + ": " + error + "; told " + (told ? told->reason : std::string("nothing")) + "\n";
            }
        };
        check("tcp://127.0.0.1:1", "Connection refused (127.0.0.1:1)");
        check("tcp://10.255.0.1:5555", "Network is unreachable (10.255.0.1:5555)");
        // No name server in the test's network: the resolver's own word, whatever it is.
        check("tcp://vexil-nowhere:5555", "the name 'vexil-nowhere' did not resolve: ");
        if (seteuid(65534) == 0) {
            check("ipc://" + closed_dir + "/server.sock", "Permission denied");
            if (seteuid(0) != 0) {
                failures += "could not become root again\n";
            }
        }
        return failures;
    };
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", DEBIAN_HOSTS}}, true}), body,
                    time_margin(milliseconds(60000)));
}

// One address to try is ZeroMQ's alone: the server sees one connection. localhost tries ::1 first,
// so that another program on 127.0.0.1 at the same port does not hide a server on [::1].
TEST(ServerAddressTest, one_address_is_connected_once_and_localhost_tries_ipv6_first) {
    const auto body = [] {
        std::string failures;
        // A plain listener: it counts the connections it is offered.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return std::string("no listener\n");
        }
        const std::string port = std::to_string(ntohs(address.sin_port));
        {
            RequestBroker broker;
            broker.prepare_connection("tcp://127.0.0.1:" + port, REPLY_TIMEOUT_MS,
                                      Clock::now() + milliseconds(REPLY_TIMEOUT_MS));
            std::this_thread::sleep_for(milliseconds(100));
            fcntl(listener, F_SETFL, O_NONBLOCK);
            int accepted = 0;
            for (int fd = accept(listener, nullptr, nullptr); fd >= 0; fd = accept(listener, nullptr, nullptr)) {
                close(fd);
                ++accepted;
            }
            if (accepted != 1) {
                failures += "a connect to one address made " + std::to_string(accepted) + " connections\n";
            }
        }
        // A REP server on [::1] at the listener's port.
        zmq::context_t context;
        zmq::socket_t server(context, zmq::socket_type::rep);
        server.set(zmq::sockopt::linger, 0);
        server.set(zmq::sockopt::ipv6, 1);
        server.set(zmq::sockopt::rcvtimeo, static_cast<int>(test_support::condition_timeout.count()));
        try {
            server.bind("tcp://[::1]:" + port);
        } catch (const zmq::error_t&) {
            close(listener);
            return failures.empty() ? SKIP_MARK + "no IPv6 loopback" : failures;
        }
        std::thread answer([&server] {
            zmq::message_t request;
            if (server.recv(request)) {
                zmq::message_t reply;
                Message(HEARTBEAT_ECHO, "", 0, "[::1]").transfer_to_zmq(reply);
                server.send(reply, zmq::send_flags::none);
            }
        });
        const std::string reached = server_reached("localhost:" + port, Clock::now() + milliseconds(REPLY_TIMEOUT_MS));
        answer.join();
        close(listener);
        if (reached != "[::1]") {
            failures += "localhost beside a listener on 127.0.0.1: " + reached + "\n";
        }
        return failures;
    };
    EXPECT_ISOLATED((test_support::PrivateSystem{{{"/etc/hosts", DEBIAN_HOSTS}}, true}), body,
                    time_margin(milliseconds(60000)));
}

// A name server that refuses every query: the error at the bound is its reason, not a silence.
TEST(ServerAddressTest, the_resolvers_reason_ends_the_attempt_when_the_name_never_resolved) {
    const auto body = [] {
        const std::string error = server_reached("tcp://vexil-nowhere:5555", Clock::now() + milliseconds(2500));
        if (error.find("the name 'vexil-nowhere' did not resolve: Temporary failure in name resolution") ==
                    std::string::npos ||
            error.find("no answer for 0 s") != std::string::npos) {
            return "after a dead name server: " + error + "\n";
        }
        return std::string();
    };
    EXPECT_ISOLATED((test_support::PrivateSystem{
                            {{"/etc/hosts", DEBIAN_HOSTS}, {"/etc/resolv.conf", "nameserver 127.0.0.1\n"}}, true}),
                    body, time_margin(milliseconds(60000)));
}
