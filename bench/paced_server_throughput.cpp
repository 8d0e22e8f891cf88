// One public client against a server with little room that calls its reads one after another in a
// set time: what the client's read loop costs in reads/s, in the time from a read's end of call to
// its return, and in CPU; then what the loop sends while nothing it asks for can be had; then how
// long reads passed one at a time take after one reply that came 1.5 s late.

#include "bench/client_run.h"
#include "client_api/server_query.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

using bench::Clock;

#ifdef VEXIL_REFERENCE_SERVER_PROGRAM
const char* const DEFAULT_SERVER = VEXIL_REFERENCE_SERVER_PROGRAM;
#else
const char* const DEFAULT_SERVER = "";
#endif

// Short reads in one block each, so that the server's set call time is all a read costs it.
constexpr std::size_t READ_SAMPLES = 4000;
// Long enough for the CPU clocks, which count in ticks.
constexpr double RUN_SECONDS = 2.0;

struct Options {
    std::string server = DEFAULT_SERVER;
    std::vector<std::size_t> rooms{1, 2, 4};
    std::vector<std::size_t> call_times_us{250, 750, 2000, 6000};
    std::string cpus;
    std::string only;  // cells, loop or recovery; all when empty
    double loop_seconds = 2.0;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "--server") {
            options.server = value();
        } else if (argument == "--rooms") {
            options.rooms = bench::parse_size_list(value());
        } else if (argument == "--call-times-us") {
            options.call_times_us = bench::parse_size_list(value());
        } else if (argument == "--cpus") {
            options.cpus = value();
        } else if (argument == "--only") {
            options.only = value();
        } else if (argument == "--loop-seconds") {
            options.loop_seconds = std::stod(value());
        } else if (argument == "--help") {
            std::cout << "paced_server_throughput [--server PROGRAM] [--rooms 1,2,4] [--call-times-us "
                         "250,750,2000,6000] [--cpus 0-3] [--only cells|loop|recovery] [--loop-seconds 2]\n";
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown option " + argument);
        }
    }
    if (options.server.empty()) {
        throw std::invalid_argument("--server is required");
    }
    return options;
}

// A number that follows `key` in the server's state report; 0 when absent.
double number_after(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\"");
    if (at == std::string::npos) {
        return 0.0;
    }
    return std::strtod(text.c_str() + text.find(':', at) + 1, nullptr);
}

struct CellFigures {
    double reads_per_second = 0;
    double latency_median_us = 0;
    double latency_p90_us = 0;
    double client_cpu_us_per_read = 0;
    double server_cpu_us_per_read = 0;
};

CellFigures run_cell(const Options& options, const std::string& folder, std::size_t room, std::size_t call_time_us) {
    const std::string address = "ipc://" + folder + "/paced.sock";
    bench::ServerProcess server(options.server, address,
                                {"--no-model", "--no-held-pulls", "--calling-threads", "0", "--max-reads-per-client",
                                 std::to_string(room), "--call-time-us", std::to_string(call_time_us)});
    const std::size_t reads = std::clamp<std::size_t>(
            static_cast<std::size_t>(RUN_SECONDS * 1e6 / static_cast<double>(call_time_us)), 200, 8000);
    const bench::ReadFactory factory(READ_SAMPLES, false);
    CellFigures figures;
    {
        // The caller keeps the client's queue full and looks for called reads every 100 us.
        bench::ClientRun client(address, "paced_bench", bench::Pacing{1, std::chrono::microseconds(100)});
        const auto client_cpu = bench::own_cpu_times();
        const double server_cpu = server.cpu_seconds();
        const double seconds = client.run(bench::made_reads(factory, 1, reads), 0);
        const double client_used = (bench::own_cpu_times() - client_cpu).total();
        const double server_used = server.cpu_seconds() - server_cpu;
        figures.reads_per_second = static_cast<double>(reads) / seconds;
        figures.client_cpu_us_per_read = client_used * 1e6 / static_cast<double>(reads);
        figures.server_cpu_us_per_read = server_used * 1e6 / static_cast<double>(reads);
    }
    std::string state;
    if (vexil::server_query::get_server_internal_state(state, address, 5000) == vexil::Result::success) {
        figures.latency_median_us = number_after(state, "median");
        figures.latency_p90_us = number_after(state, "p90");
    }
    return figures;
}

// What the loop sends, and the client's CPU, over a time in which nothing can be had.
void run_loop_case(const Options& options, const std::string& folder, const std::string& name,
                   std::vector<std::string> server_options, std::size_t reads) {
    const std::string address = "ipc://" + folder + "/loop.sock";
    const std::string log_path = folder + "/loop_requests.log";
    std::filesystem::remove(log_path);
    server_options.insert(server_options.end(),
                          {"--no-model", "--no-held-pulls", "--calling-threads", "0", "--request-log", log_path});
    const bench::ServerProcess server(options.server, address, server_options);
    const auto request_count = [&log_path] { return bench::count_lines(log_path); };
    const bench::ReadFactory factory(READ_SAMPLES, false);
    bench::ClientRun client(address, "loop_bench", bench::Pacing{0, std::chrono::microseconds(1000)});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (std::uint64_t tag = 1; tag <= reads; ++tag) {
        auto read = factory.make(tag);
        client.pass(read, deadline);
    }
    // Let the loop settle into its pace before it is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cpu = bench::own_cpu_times();
    const auto start = Clock::now();
    const auto before = request_count();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.loop_seconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto requests = request_count() - before;
    const double used = (bench::own_cpu_times() - cpu).total();
    std::cout << std::left << std::setw(48) << name << std::right << std::setw(10) << std::fixed << std::setprecision(0)
              << static_cast<double>(requests) / seconds << std::setw(10) << std::setprecision(1)
              << 100.0 * used / seconds << std::endl;
    // The reads never come back: the client is dropped with them.
}

// Reads passed one at a time, each awaited before the next, to a server calling each in 2 ms with
// room for one; with `delayed`, one pull's reply comes 1.5 s late. The seconds the 100 reads after
// that reply take (after as many warm-up reads without it): a loop that recovers at once takes the
// same as without the delay.
double run_recovery_case(const Options& options, const std::string& folder, bool held, bool delayed) {
    constexpr std::size_t warm_up = 100;
    constexpr std::size_t measured = 100;
    const std::string address = "ipc://" + folder + "/recovery.sock";
    std::vector<std::string> server_options{"--no-model", "--calling-threads", "0",   "--max-reads-per-client",
                                            "1",          "--call-time-us",    "2000"};
    if (!held) {
        server_options.push_back(bench::NO_HELD_PULLS);
    }
    if (delayed) {
        // A pull well into the warm-up, whichever way the loop pulls.
        server_options.insert(server_options.end(),
                              {"--fault", "delay,request=GET_FIRST_CALLED_BLOCK,from=50,count=1,delay=1500"});
    }
    const bench::ServerProcess server(options.server, address, server_options);
    const bench::ReadFactory factory(READ_SAMPLES, false);
    bench::ClientRun client(address, "recovery_bench", bench::Pacing{1, std::chrono::microseconds(100)});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::optional<Clock::time_point> measure_from;
    std::size_t counted = 0;
    for (std::uint64_t tag = 1; counted < measured; ++tag) {
        const auto start = Clock::now();
        auto read = factory.make(tag);
        client.pass(read, deadline);
        client.wait_for_all(deadline);
        const auto end = Clock::now();
        if (measure_from) {
            ++counted;
        } else if (delayed ? end - start > std::chrono::seconds(1) : tag >= warm_up) {
            measure_from = end;
        }
        if (tag > 100 * warm_up) {
            throw std::runtime_error("The delayed reply never came");
        }
    }
    return std::chrono::duration<double>(Clock::now() - *measure_from).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == bench::CHILD_MODE) {
        return bench::run_as_child(argc, argv);
    }
    try {
        const Options options = parse(argc, argv);
        if (!options.cpus.empty()) {
            bench::pin_to_cpus(options.cpus);
        }
        std::cout << "load average at start: " << bench::load_average() << std::endl;
        const std::string folder = bench::folder_for_sockets();
        if (options.only.empty() || options.only == "cells") {
            std::cout << "room  call_ms   reads/s  ceiling  called->returned us (median  p90)  client us/read  "
                         "server us/read"
                      << std::endl;
            for (const std::size_t room : options.rooms) {
                for (const std::size_t call_time : options.call_times_us) {
                    const CellFigures cell = run_cell(options, folder, room, call_time);
                    std::cout << std::setw(4) << room << std::setw(9) << std::fixed << std::setprecision(2)
                              << static_cast<double>(call_time) / 1000.0 << std::setw(10) << std::setprecision(0)
                              << cell.reads_per_second << std::setw(9) << 1e6 / static_cast<double>(call_time)
                              << std::setw(24) << cell.latency_median_us << std::setw(7) << cell.latency_p90_us
                              << std::setw(16) << cell.client_cpu_us_per_read << std::setw(16)
                              << cell.server_cpu_us_per_read << std::endl;
                }
            }
        }
        if (options.only.empty() || options.only == "loop") {
            std::cout << std::left << std::setw(48) << "loop while nothing can be had" << std::right << std::setw(10)
                      << "req/s" << std::setw(10) << "CPU %" << std::endl;
            run_loop_case(options, folder, "push refused, nothing on the server",
                          {"--fault", "not_ready,request=PASS_FIRST_RAW_BLOCK,count=forever"}, 3);
            run_loop_case(options, folder, "push refused, a read on the server",
                          {"--max-reads-per-client", "1", "--call-time-us", "100000000"}, 3);
            run_loop_case(options, folder, "NONE_PENDING at once, a read on the server",
                          {"--call-time-us", "100000000"}, 1);
            run_loop_case(options, folder, "NONE_PENDING at once, 500 reads held, more refused",
                          {"--max-reads-per-client", "500", "--call-time-us", "100000000"}, 510);
        }
        if (options.only.empty() || options.only == "recovery") {
            std::cout << "100 reads one at a time after one reply delayed 1.5 s    pulls  without   with (s)"
                      << std::endl;
            for (const bool held : {false, true}) {
                const double without = run_recovery_case(options, folder, held, false);
                const double with = run_recovery_case(options, folder, held, true);
                std::cout << std::setw(58) << (held ? "held" : "unheld") << std::fixed << std::setprecision(2)
                          << std::setw(9) << without << std::setw(7) << with << std::endl;
            }
        }
        std::cout << "load average at end: " << bench::load_average() << std::endl;
        std::quick_exit(0);
    } catch (const std::exception& error) {
        std::cerr << "paced_server_throughput: " << error.what() << std::endl;
        return 1;
    }
}
