// A host with Boost.Log of its own around the library. Prints what its sinks counted, one line each:
//   sinks      a sink and a core filter before a client, a second sink while it exists
//   forwarder  the library's records forwarded into the host's Boost.Log
//   bare       no set-up at all: the host's records go to Boost.Log's default sink (stdout)
//   early      no set-up, and a read and a server query before any client
//   filter     Boost.Log's tutorial core filter (trivial::severity >= info), nothing more
//   disabled   the core switched off
//   churn      while threads of the host have the library log 200 warnings, the host adds and
//              removes sinks, all of them now and then, and logs 200 records
// Every other mode has the library write one warning per bad read it is handed (two bad reads).
// filter, disabled and churn take "forward" as a second argument: the library's records then go to
// a forwarder that counts them, printed as "forwarded <count>".
//   trace      a read, then one client that traces a great deal, then returns from main at once
//              (the lines go where ZEV_BASECALL_TRACE_CONFIG sends them)
#include "client_api/log_forwarding.h"
#include "client_api/server_query.h"
#include "client_api/vexil_client.h"
#include "host_counting_sink.h"

#include <boost/log/expressions.hpp>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Static: the library may still forward while the process ends.
std::atomic<int> g_forwarded{0};

vexil::VexilClient offline_client() {
    return vexil::VexilClient("ipc:///nonexistent/vexil.sock", "dna_sim_fast", "", true);
}

void bad_reads(vexil::VexilClient& client) {
    for (int i = 0; i < 2; ++i) {
        vexil::Read read;
        const vexil::Read taken(std::move(read));
        client.pass_read(read, 0);  // a read moved from: refused with a warning
    }
}

void print(const char* name, const host::Counts& counts) {
    std::cout << name << " host " << counts.host << " forwarded " << counts.forwarded << " other " << counts.other
              << std::endl;
}

// The host's sinks change under the library's records.
void churn_sinks(host::Counts& counts) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([] {
            auto client = offline_client();
            for (int round = 0; round < 25; ++round) {
                bad_reads(client);
            }
        });
    }
    const auto core = boost::log::core::get();
    for (int round = 0; round < 200; ++round) {
        const auto extra = host::add_counting_sink(counts);
        core->remove_sink(extra);
        core->remove_all_sinks();
        const auto kept = host::add_counting_sink(counts);
        BOOST_LOG_TRIVIAL(info) << "host record " << round;
        std::this_thread::yield();
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool forward = argc > 2 && std::string(argv[2]) == "forward";
    if (forward) {
        vexil::set_log_forwarder([](vexil::LogSeverity, const std::string&) { ++g_forwarded; });
    }
    if (mode == "sinks") {
        host::Counts before;
        host::Counts after;
        const auto first = host::add_counting_sink(before);
        // The host's own filter; it passes records without its severity, as the library's.
        namespace expr = boost::log::expressions;
        boost::log::core::get()->set_filter(!expr::has_attr(boost::log::trivial::severity) ||
                                            boost::log::trivial::severity >= boost::log::trivial::info);
        host::host_records(10);
        {
            auto vexil_client = offline_client();
            host::host_records(10);
            bad_reads(vexil_client);
            const auto second = host::add_counting_sink(after);
            host::host_records(10);
        }
        host::host_records(10);
        print("before", before);
        print("after", after);
        std::cout << "core enabled " << boost::log::core::get()->get_logging_enabled() << std::endl;
    } else if (mode == "forwarder") {
        host::Counts counts;
        const auto sink = host::add_counting_sink(counts);
        vexil::set_log_forwarder([](vexil::LogSeverity, const std::string& text) {
            BOOST_LOG_TRIVIAL(warning) << "forwarded: " << text;
        });
        auto vexil_client = offline_client();
        host::host_records(10);
        bad_reads(vexil_client);
        host::host_records(10);
        print("forwarder", counts);
    } else if (mode == "bare") {
        host::host_records(3);
        auto vexil_client = offline_client();
        bad_reads(vexil_client);
        host::host_records(3);
    } else if (mode == "early") {
        const vexil::Read read;
        std::string text;
        vexil::server_query::get_server_information(text, "ipc:///nonexistent/vexil.sock", 100);
        host::host_records(3);
        auto vexil_client = offline_client();
        bad_reads(vexil_client);
        host::host_records(3);
    } else if (mode == "filter" || mode == "disabled") {
        host::Counts counts;
        const auto sink = host::add_counting_sink(counts);
        if (mode == "filter") {
            boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);
        } else {
            boost::log::core::get()->set_logging_enabled(false);
        }
        auto vexil_client = offline_client();
        host::host_records(10);
        bad_reads(vexil_client);
        host::host_records(10);
        print(mode.c_str(), counts);
    } else if (mode == "churn") {
        host::Counts counts;
        churn_sinks(counts);
        print("churn", counts);
    } else if (mode == "trace") {
        // A read first, which starts the tracing before anything of the library has logged.
        const vexil::Read first;
        auto vexil_client = offline_client();
        for (int call = 0; call < 30000; ++call) {
            vexil_client.set_priority(vexil::Read::MEDIUM_PRIORITY);
        }
    } else {
        std::cerr << "usage: host_logging sinks|forwarder|bare|early|filter|disabled|churn|trace [forward]\n";
        return 2;
    }
    if (forward) {
        std::cout << "forwarded " << g_forwarded.load() << std::endl;
    }
    return 0;
}
