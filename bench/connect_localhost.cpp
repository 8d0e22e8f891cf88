// What connecting costs: a new RequestBroker prepared for "tcp://localhost:PORT", one heartbeat
// and the broker's end, against a live REP server on 127.0.0.1 and on [::1], under the machine's
// own hosts file. Prints the time of one such connection.

#include "ipc_tools/request_broker.h"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t QUERY_TIMEOUT_MS = 5000;

// Answers every heartbeat until destroyed.
class HeartbeatServer {
public:
    explicit HeartbeatServer(const std::string& host) : m_socket(m_context, zmq::socket_type::rep) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::ipv6, host.front() == '[' ? 1 : 0);
        m_socket.bind("tcp://" + host + ":*");
        const std::string bound = m_socket.get(zmq::sockopt::last_endpoint);
        m_port = bound.substr(bound.rfind(':') + 1);
        m_thread = std::thread([this] {
            zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
            while (!m_stop.load()) {
                if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) > 0) {
                    zmq::message_t request;
                    (void)m_socket.recv(request);
                    zmq::message_t reply;
                    ipc_tools::Message(ipc_tools::HEARTBEAT_ECHO, "", 0, std::string()).transfer_to_zmq(reply);
                    m_socket.send(reply, zmq::send_flags::none);
                }
            }
        });
    }
    ~HeartbeatServer() {
        m_stop.store(true);
        m_thread.join();
    }
    HeartbeatServer(const HeartbeatServer&) = delete;
    HeartbeatServer& operator=(const HeartbeatServer&) = delete;
    const std::string& port() const { return m_port; }

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_port;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void connect_to_localhost(benchmark::State& state, const std::string& host) {
    std::unique_ptr<HeartbeatServer> server;
    try {
        server = std::make_unique<HeartbeatServer>(host);
    } catch (const zmq::error_t&) {
        state.SkipWithError("no such loopback address here");
        return;
    }
    const std::string address = "tcp://localhost:" + server->port();
    for (auto _ : state) {
        ipc_tools::RequestBroker broker;
        broker.prepare_connection(address, QUERY_TIMEOUT_MS);
        ipc_tools::Message request(ipc_tools::HEARTBEAT_PING, "", 0, std::string());
        ipc_tools::Message reply;
        broker.send_request(request, reply);
        benchmark::DoNotOptimize(reply);
    }
}

void BM_connect_localhost_server_on_ipv4(benchmark::State& state) { connect_to_localhost(state, "127.0.0.1"); }
void BM_connect_localhost_server_on_ipv6(benchmark::State& state) { connect_to_localhost(state, "[::1]"); }

}  // namespace

BENCHMARK(BM_connect_localhost_server_on_ipv4)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_connect_localhost_server_on_ipv6)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();

BENCHMARK_MAIN();
