// A client whose server's name the name server never answers keeps every bound: connect, its
// destruction, a server query. Run in a forked child with private mount and network namespaces,
// whose resolv.conf names a name server of the test's own that reads queries and answers none.
#include "client_api/server_query.h"
#include "client_api/vexil_client.h"
#include "mute_name_server.h"
#include "private_system.h"
#include "slow_factor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using test_support::MuteNameServer;

std::string timed(const std::string& what, milliseconds bound, const std::function<std::string()>& step) {
    const auto start = Clock::now();
    std::string failures = step();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (took > bound + test_support::time_margin(milliseconds(500))) {
        failures += what + " took " + std::to_string(took.count()) + " ms for a bound of " +
                    std::to_string(bound.count()) + " ms\n";
    }
    return failures;
}

}  // namespace

TEST(NameResolution, a_name_server_that_never_answers_keeps_connect_destruction_and_queries_in_their_bounds) {
    const auto body = [] {
        const MuteNameServer name_server;
        if (!name_server.bound()) {
            return std::string();
        }
        const std::string address = "tcp://vexil-nowhere:5555";
        const std::uint32_t window_s = 2;
        const std::uint32_t query_timeout_ms = 1000;
        std::optional<vexil::VexilClient> client(std::in_place, address, "dna_sim_fast", "", false);
        bass::data_wrappers::Metadata params;
        params.insert<std::uint32_t>("reconnect_timeout", window_s);
        params.insert<std::uint32_t>("query_timeout", query_timeout_ms);
        client->set_params(params);
        std::string failures = timed("connect", milliseconds(window_s * 1000 + query_timeout_ms), [&client] {
            const auto result = client->connect();
            const std::string error = client->get_error_message();
            if (result != vexil::Result::timed_out || error.find("'vexil-nowhere'") == std::string::npos) {
                return "connect: " + vexil::to_string(result) + " " + error + "\n";
            }
            return std::string();
        });
        failures += timed("destruction", milliseconds(0), [&client] {
            client.reset();
            return std::string();
        });
        failures += timed("a query", milliseconds(2000), [&address] {
            std::string info;
            const auto result = vexil::server_query::get_server_information(info, address, 2000);
            return result == vexil::Result::timed_out ? std::string() : "query: " + vexil::to_string(result) + "\n";
        });
        return failures;
    };
    const auto run = test_support::run_isolated(
            test_support::PrivateSystem{{{"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
                                         {"/etc/resolv.conf", "nameserver 127.0.0.1\n"}},
                                        true},
            body, test_support::time_margin(milliseconds(60000)));
    if (!run.skip.empty()) {
        GTEST_SKIP() << run.skip;
    }
    EXPECT_EQ("", run.failures);
}
