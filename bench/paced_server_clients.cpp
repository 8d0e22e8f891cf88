// Many client processes on one server that calls reads one after another in a set time, as a busy
// server does: what each client's read loop costs per read returned (requests, CPU) and how evenly
// the clients share the server. Each client is a process of its own that keeps its queue full; the
// figures cover a window in which every client is at work. Two kinds of room: each client may have
// a number of reads on the server that are not yet called, or all clients share one such queue.

#include "bench/client_run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using bench::Clock;

#ifdef VEXIL_REFERENCE_SERVER_PROGRAM
const char* const DEFAULT_SERVER = VEXIL_REFERENCE_SERVER_PROGRAM;
#else
const char* const DEFAULT_SERVER = "";
#endif

// The option by which this program runs as one client: ADDRESS START_NS END_NS (steady clock).
const std::string CLIENT_MODE = "--client";
// Short reads in one block each, so that the server's set call time is all a read costs it.
constexpr std::size_t READ_SAMPLES = 4000;
// A caller whose client's queue is full waits this long for room before it collects called reads.
constexpr unsigned int PASS_WAIT_MS = 2;

struct Options {
    std::string server = DEFAULT_SERVER;
    std::vector<std::size_t> clients{1, 4, 8, 32};
    std::size_t room_each = 1;
    std::size_t call_time_us = 2000;
    std::size_t shared_room = 4;
    std::size_t shared_call_time_us = 6000;
    double seconds = 5.0;
    double shared_seconds = 10.0;
    bool each = true;
    bool shared = true;
    std::string cpus;
};

Options parse(int argc, char** argv) {
    Options options;
    bench::OptionReader reader(argc, argv);
    for (std::string option; reader.next(option);) {
        if (option == "--server") {
            options.server = reader.value();
        } else if (option == "--clients") {
            options.clients = bench::parse_size_list(reader.value());
        } else if (option == "--room-each") {
            options.room_each = std::stoul(reader.value());
        } else if (option == "--call-time-us") {
            options.call_time_us = std::stoul(reader.value());
        } else if (option == "--shared-room") {
            options.shared_room = std::stoul(reader.value());
        } else if (option == "--shared-call-time-us") {
            options.shared_call_time_us = std::stoul(reader.value());
        } else if (option == "--seconds") {
            options.seconds = std::stod(reader.value());
        } else if (option == "--shared-seconds") {
            options.shared_seconds = std::stod(reader.value());
        } else if (option == "--only-each") {
            options.shared = false;
        } else if (option == "--only-shared") {
            options.each = false;
        } else if (option == "--cpus") {
            options.cpus = reader.value();
        } else if (option == "--help") {
            std::cout << "paced_server_clients [--server PROGRAM] [--clients 1,4,8,32] [--room-each 1] "
                         "[--call-time-us 2000] [--seconds 5] [--shared-room 4] [--shared-call-time-us 6000] "
                         "[--shared-seconds 10] [--only-each|--only-shared] [--cpus 0-3]\n";
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (options.server.empty()) {
        throw std::invalid_argument("--server is required");
    }
    return options;
}

Clock::time_point from_count(const std::string& text) { return Clock::time_point(Clock::duration(std::stoll(text))); }

// One client: keeps its queue full from its start until the end of the window, counting the reads
// that come back within the window, its CPU over it and its longest wait for a read. Prints
// "reads CPU_SECONDS LONGEST_WAIT_SECONDS" and ends without a goodbye, its reads still out.
int run_client(const std::string& address, Clock::time_point start, Clock::time_point end) {
    vexil::VexilClient client(address, bench::CONFIG, "", false);
    bass::data_wrappers::Metadata params;
    params.insert("client_name", std::string("paced_clients"));
    if (client.set_params(params) != vexil::Result::success || client.connect() != vexil::Result::success) {
        throw std::runtime_error("Cannot connect to " + address + ": " + client.get_error_message());
    }
    const bench::ReadFactory factory(READ_SAMPLES, false);
    std::uint64_t tag = 1;
    std::optional<vexil::Read> next;
    std::vector<bench::ReadList> done;
    std::size_t reads = 0;
    bench::CpuTimes cpu_start;
    bool started = false;
    Clock::time_point last_return = start;
    Clock::duration longest_wait{};
    while (true) {
        const auto now = Clock::now();
        if (!started && now >= start) {
            started = true;
            cpu_start = bench::own_cpu_times();
        }
        if (now >= end) {
            break;
        }
        if (!next) {
            next = factory.make(tag++);
        }
        const auto result = client.pass_read(*next, PASS_WAIT_MS);
        if (result == vexil::PassReadResult::success) {
            next.reset();
        } else if (result != vexil::PassReadResult::queue_full) {
            throw std::runtime_error("The client refused reads: " + vexil::to_string(result));
        }
        if (client.num_completed_reads() == 0) {
            continue;
        }
        done.clear();
        client.get_completed_reads(done);
        const auto back = Clock::now();
        if (started && back < end) {
            for (const auto& group : done) {
                reads += group.size();
            }
            longest_wait = std::max(longest_wait, back - last_return);
            last_return = back;
        }
    }
    const double cpu = (bench::own_cpu_times() - cpu_start).total();
    longest_wait = std::max(longest_wait, end - last_return);
    std::cout << reads << " " << cpu << " " << std::chrono::duration<double>(longest_wait).count() << std::endl;
    std::quick_exit(0);
}

struct RowFigures {
    double reads_per_second = 0;
    double requests_per_read = 0;
    double cpu_us_per_read = 0;
    double cv = 0;                  // of the clients' reads/s
    double slowest_to_fastest = 0;  // the fewest reads of a client over the most
    double longest_wait_ms = 0;     // the longest any client went without a read back
};

RowFigures run_row(const Options& options, const std::string& folder, std::size_t clients,
                   const std::vector<std::string>& room, std::size_t call_time_us, double seconds) {
    const std::string address = "ipc://" + folder + "/clients.sock";
    const std::string log_path = folder + "/clients_requests.log";
    std::filesystem::remove(log_path);
    std::vector<std::string> server_options{"--no-model",        "--no-held-pulls",
                                            "--calling-threads", "0",
                                            "--call-time-us",    std::to_string(call_time_us),
                                            "--request-log",     log_path};
    server_options.insert(server_options.end(), room.begin(), room.end());
    const bench::ServerProcess server(options.server, address, server_options);
    // Every client connected and at work before the window opens.
    const auto start = Clock::now() + std::chrono::milliseconds(1000 + 50 * static_cast<long>(clients));
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<bench::ChildProcess>> children;
    for (std::size_t i = 0; i < clients; ++i) {
        children.push_back(std::make_unique<bench::ChildProcess>(std::vector<std::string>{
                bench::self_program(), CLIENT_MODE, address, std::to_string(start.time_since_epoch().count()),
                std::to_string(end.time_since_epoch().count())}));
    }
    std::this_thread::sleep_until(start);
    const std::size_t requests_before = bench::count_lines(log_path);
    std::this_thread::sleep_until(end);
    const std::size_t requests = bench::count_lines(log_path) - requests_before;
    std::vector<double> reads;
    double cpu = 0;
    double longest_wait = 0;
    for (auto& child : children) {
        std::istringstream line(child->read_line());
        double count = -1, used = 0, wait = 0;
        line >> count >> used >> wait;
        if (count < 0) {
            throw std::runtime_error("A client ended without its figures");
        }
        reads.push_back(count);
        cpu += used;
        longest_wait = std::max(longest_wait, wait);
    }
    RowFigures figures;
    double total = 0;
    for (const double count : reads) {
        total += count;
    }
    if (total == 0) {
        throw std::runtime_error("No read came back");
    }
    const double mean = total / static_cast<double>(clients);
    double squares = 0;
    for (const double count : reads) {
        squares += (count - mean) * (count - mean);
    }
    figures.reads_per_second = total / seconds;
    figures.requests_per_read = static_cast<double>(requests) / total;
    figures.cpu_us_per_read = cpu * 1e6 / total;
    figures.cv = std::sqrt(squares / static_cast<double>(clients)) / mean;
    figures.slowest_to_fastest =
            *std::min_element(reads.begin(), reads.end()) / *std::max_element(reads.begin(), reads.end());
    figures.longest_wait_ms = longest_wait * 1e3;
    return figures;
}

void print_row(const std::string& room, std::size_t clients, const RowFigures& figures) {
    std::cout << std::left << std::setw(22) << room << std::right << std::setw(8) << clients << std::fixed
              << std::setprecision(0) << std::setw(10) << figures.reads_per_second << std::setprecision(1)
              << std::setw(11) << figures.requests_per_read << std::setprecision(0) << std::setw(12)
              << figures.cpu_us_per_read << std::setprecision(3) << std::setw(8) << figures.cv << std::setprecision(2)
              << std::setw(11) << figures.slowest_to_fastest << std::setprecision(0) << std::setw(13)
              << figures.longest_wait_ms << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == bench::CHILD_MODE) {
        return bench::run_as_child(argc, argv);
    }
    try {
        if (argc == 5 && argv[1] == CLIENT_MODE) {
            return run_client(argv[2], from_count(argv[3]), from_count(argv[4]));
        }
        const Options options = parse(argc, argv);
        if (!options.cpus.empty()) {
            bench::pin_to_cpus(options.cpus);
        }
        std::cout << "load average at start: " << bench::load_average() << std::endl;
        const std::string folder = bench::folder_for_sockets();
        std::cout << std::left << std::setw(22) << "room" << std::right << std::setw(8) << "clients" << std::setw(10)
                  << "reads/s" << std::setw(11) << "req/read" << std::setw(12) << "CPU us/read" << std::setw(8) << "cv"
                  << std::setw(11) << "slow/fast" << std::setw(13) << "longest ms" << std::endl;
        if (options.each) {
            std::ostringstream room;
            room << options.room_each << " each, " << static_cast<double>(options.call_time_us) / 1000 << " ms";
            for (const std::size_t clients : options.clients) {
                print_row(
                        room.str(), clients,
                        run_row(options, folder, clients, {"--max-reads-per-client", std::to_string(options.room_each)},
                                options.call_time_us, options.seconds));
            }
        }
        if (options.shared) {
            std::ostringstream room;
            room << options.shared_room << " shared, " << static_cast<double>(options.shared_call_time_us) / 1000
                 << " ms";
            for (const std::size_t clients : options.clients) {
                print_row(room.str(), clients,
                          run_row(options, folder, clients, {"--max-reads-queued", std::to_string(options.shared_room)},
                                  options.shared_call_time_us, options.shared_seconds));
            }
        }
        std::cout << "load average at end: " << bench::load_average() << std::endl;
        std::quick_exit(0);
    } catch (const std::exception& error) {
        std::cerr << "paced_server_clients: " << error.what() << std::endl;
        return 1;
    }
}
