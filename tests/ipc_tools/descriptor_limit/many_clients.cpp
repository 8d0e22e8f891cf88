// Connects several clients in one process, as a host near its limits would, and checks what they
// hold. Every mode exits 0 when what it checks holds, 1 (with the reason on stderr) when not; an
// abort of the library shows as a signal.
//
//   many_clients ADDRESS at_once N FREE   N clients connect at once, one a thread, with FREE file
//                                         descriptors left under RLIMIT_NOFILE 256; each prints its
//                                         result code and message, tab-separated
//   many_clients ADDRESS in_turn N [handler]
//                                         N clients connect one after another (under the caller's
//                                         ulimit -u or -v) until one fails; prints each result; with
//                                         "handler", each has a state change handler
//   many_clients ADDRESS release          descriptors and threads counted before connecting, after,
//                                         and after disconnect, finish and a failed connect

#include "descriptor_filler.h"

#include <vexil_client/client_api/vexil_client.h>

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clients = std::vector<std::unique_ptr<vexil::VexilClient>>;

Clients make_clients(const std::string& address, int count, const std::string& config = "dna_sim_fast") {
    Clients clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<vexil::VexilClient>(address, config, "", true));
        bass::data_wrappers::Metadata params;
        // A connect that ends in timed_out would retry for the whole window: keep it short.
        params.insert<std::uint32_t>("reconnect_timeout", 1);
        params.insert<std::uint32_t>("query_timeout", 2000);
        clients.back()->set_params(params);
    }
    return clients;
}

void print(const vexil::VexilClient& client, vexil::Result result) {
    std::cout << static_cast<int>(result) << '\t' << client.get_error_message() << std::endl;
}

bool set_descriptor_limit(rlim_t count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int at_once(const std::string& address, int count, int free) {
    if (!set_descriptor_limit(256)) {
        std::cerr << "cannot set RLIMIT_NOFILE\n";
        return 2;
    }
    // Filled before the clients are made, while the library has no thread that could hold a
    // descriptor for a moment as they are counted.
    std::optional<DescriptorFiller> filler(free);
    auto clients = make_clients(address, count);
    std::vector<vexil::Result> results(clients.size(), vexil::Result::no_connection);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&clients, &results, i] { results[i] = clients[i]->connect(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        print(*clients[i], results[i]);
    }
    for (auto& client : clients) {
        client->disconnect();
    }
    filler.reset();
    return 0;
}

int in_turn(const std::string& address, int count, bool with_handler) {
    auto clients = make_clients(address, count);
    for (auto& client : clients) {
        if (with_handler) {
            client->set_state_change_handler(
                    [](vexil::ConnectionStatus, vexil::ConnectionStatus, const std::string&) {});
        }
    }
    for (auto& client : clients) {
        const vexil::Result result = client->connect();
        print(*client, result);
        if (result != vexil::Result::success) {
            break;
        }
    }
    for (auto& client : clients) {
        client->disconnect();
    }
    return 0;
}

// Entries of a /proc folder ("." and ".." aside).
int entries(const char* folder) {
    DIR* const directory = opendir(folder);
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    return count;
}

struct Held {
    int descriptors = entries("/proc/self/fd");
    int threads = entries("/proc/self/task");
    bool operator==(const Held& other) const { return descriptors == other.descriptors && threads == other.threads; }
};

std::ostream& operator<<(std::ostream& os, const Held& held) {
    return os << held.descriptors << " descriptors, " << held.threads << " threads";
}

// The process's descriptors and threads, once they are back to `before` (an ended thread leaves
// the task list a moment after it is joined) or 10 s have passed.
Held settled_at(const Held& before) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Held now;
    while (!(now == before) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = Held();
    }
    return now;
}

bool released(const char* after, const Held& before) {
    const Held now = settled_at(before);
    std::cout << after << ": " << now << std::endl;
    if (!(now == before)) {
        std::cerr << "after " << after << " the process holds " << now << ", before connecting " << before << std::endl;
        return false;
    }
    return true;
}

int release(const std::string& address) {
    constexpr int CLIENTS = 4;
    if (!set_descriptor_limit(256)) {
        std::cerr << "cannot set RLIMIT_NOFILE\n";
        return 2;
    }
    bool ok = true;
    {
        // Whatever the process sets up once, with its first client, is not the connection's.
        auto first = make_clients(address, 1);
        first[0]->connect();
        first[0]->disconnect();
    }
    auto clients = make_clients(address, CLIENTS);
    const Held before;
    std::cout << "before connecting: " << before << std::endl;
    for (auto& client : clients) {
        if (client->connect() != vexil::Result::success) {
            std::cerr << "connect failed: " << client->get_error_message() << std::endl;
            return 1;
        }
    }
    // Once the passing sockets of the connects (their watches') are gone.
    Held expected;
    expected.descriptors = before.descriptors + CLIENTS * 8;
    const Held connected = settled_at(expected);
    std::cout << "connected: " << connected << std::endl;
    if (connected.descriptors <= before.descriptors || connected.threads <= before.threads) {
        std::cerr << "connected clients hold nothing: the counts see nothing" << std::endl;
        return 1;
    }
    for (auto& client : clients) {
        client->disconnect();
    }
    ok = released("disconnect", before) && ok;
    // Connecting again makes them again.
    for (auto& client : clients) {
        if (client->connect() != vexil::Result::success) {
            std::cerr << "connect after disconnect failed: " << client->get_error_message() << std::endl;
            return 1;
        }
    }
    if (!(settled_at(connected) == connected)) {
        std::cerr << "connected again, the process holds " << Held() << ", the first time " << connected << std::endl;
        ok = false;
    }
    for (auto& client : clients) {
        client->finish(10);
    }
    ok = released("finish", before) && ok;
    for (auto& client : clients) {
        client->disconnect();
    }
    ok = released("finish and disconnect", before) && ok;
    // A connect that fails once its link is up: the server has no such configuration.
    auto refused = make_clients(address, 1, "no_such_config");
    if (refused[0]->connect() == vexil::Result::success) {
        std::cerr << "a connect with an unknown configuration succeeded" << std::endl;
        return 1;
    }
    ok = released("a refused connect", before) && ok;
    refused[0]->disconnect();
    // A connect that fails for want of descriptors, the clients before it connected. 5 are left
    // beside them, 7 if the trace writer's thread held a pipe as they were counted: UBSan takes
    // one for each of its vptr checks, and a third client that found 8 would leave it none.
    {
        const DescriptorFiller filler(2 * 8 + 5);
        for (auto& client : clients) {
            if (client->connect() != vexil::Result::success) {
                break;
            }
        }
        for (auto& client : clients) {
            client->disconnect();
        }
    }
    ok = released("a connect short of descriptors and disconnect", before) && ok;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "at_once" && argc == 5) {
        return at_once(argv[1], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "in_turn" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "handler"))) {
        return in_turn(argv[1], std::atoi(argv[3]), argc == 5);
    }
    if (mode == "release" && argc == 3) {
        return release(argv[1]);
    }
    std::cerr << "usage: many_clients ADDRESS at_once N FREE | in_turn N [handler] | release\n";
    return 2;
}
