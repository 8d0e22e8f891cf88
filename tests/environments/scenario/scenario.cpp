// One user's session with the client, as a C++ host runs it: connects, passes reads singly and in
// lists (and one bad read, whose warning must reach stderr), finishes, checks that every read came
// back called to exactly its source sequence and aligned where it came from, has samtools read the
// SAM lines, and destroys the client. The host set-up options make the process what some users'
// programs are: a host locale, a Boost.Log filter of the host's own, signal handlers of its own,
// forked children beside threads that keep connecting clients.
//
//   environment_scenario --address ADDRESS --reference FASTA --sam FILE [--state FILE] [options]
//
// Prints "scenario passed" and exits 0, or names each failure on stderr and exits 1 (2 for bad
// arguments). Only stderr is written: stdout may be the library's trace destination.

#include "client_api/vexil_client.h"
#include "read_checker.h"
#include "simulated_reads.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string address;
    std::string reference;
    std::string sam;
    // Where the process's state report goes, written while the reads are out.
    std::string state;
    unsigned reads = 24;
    unsigned seed = 1;
    unsigned wait_s = 120;
    // Connect to this address, which resolves nowhere, must fail within bound_s.
    std::string unresolvable;
    double bound_s = 10;
    bool locale = false;
    bool host_log = false;
    bool signals = false;
    unsigned fork_children = 0;
    unsigned connecting_threads = 2;
    unsigned clients_at_once = 0;
    bool all_connect = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--locale" || option == "--host-log" || option == "--signals" || option == "--all-connect") {
            (option == "--locale"        ? options.locale
             : option == "--host-log"    ? options.host_log
             : option == "--all-connect" ? options.all_connect
                                         : options.signals) = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("unknown option or missing value: " + option);
        }
        const std::string value = argv[++i];
        if (option == "--address") {
            options.address = value;
        } else if (option == "--reference") {
            options.reference = value;
        } else if (option == "--sam") {
            options.sam = value;
        } else if (option == "--state") {
            options.state = value;
        } else if (option == "--reads") {
            options.reads = static_cast<unsigned>(std::stoul(value));
        } else if (option == "--seed") {
            options.seed = static_cast<unsigned>(std::stoul(value));
        } else if (option == "--wait-s") {
            options.wait_s = static_cast<unsigned>(std::stoul(value));
        } else if (option == "--unresolvable") {
            options.unresolvable = value;
        } else if (option == "--bound-s") {
            // Parsed by hand: the host locale may have been set by now in a caller's program.
            std::istringstream in(value);
            in.imbue(std::locale::classic());
            in >> options.bound_s;
        } else if (option == "--fork-children") {
            options.fork_children = static_cast<unsigned>(std::stoul(value));
        } else if (option == "--connecting-threads") {
            options.connecting_threads = static_cast<unsigned>(std::stoul(value));
        } else if (option == "--clients-at-once") {
            options.clients_at_once = static_cast<unsigned>(std::stoul(value));
        } else {
            throw std::invalid_argument("unknown option: " + option);
        }
    }
    if (options.address.empty() || options.reference.empty() || options.sam.empty() || options.reads == 0) {
        throw std::invalid_argument("--address, --reference, --sam and --reads of at least 1 are needed");
    }
    return options;
}

/// Collects failures, one a line.
class Failures {
public:
    void add(const std::string& what) { m_text += what + "\n"; }
    bool any() const { return !m_text.empty(); }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string text_of(vexil::Result result) {
    std::ostringstream out;
    out << result;
    return out.str();
}

std::string text_of(vexil::PassReadResult result) {
    std::ostringstream out;
    out << result;
    return out.str();
}

/// samtools must read every line against the header and count `reads` primary mapped reads.
void check_with_samtools(const std::string& sam, unsigned reads, Failures& failures) {
    const std::string command = "samtools view -c -F 0x904 '" + sam + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        failures.add("cannot run samtools");
        return;
    }
    char buffer[64] = {};
    bool read = false;
    // The host's own signal handlers (without SA_RESTART) may interrupt the read.
    do {
        errno = 0;
        std::clearerr(pipe);
        read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    } while (!read && errno == EINTR);
    const int status = ::pclose(pipe);
    if (!read || status != 0 || std::string(buffer) != std::to_string(reads) + "\n") {
        failures.add("samtools view: status " + std::to_string(status) + ", counted '" + std::string(buffer) +
                     "' primary mapped reads of " + std::to_string(reads));
    }
}

/// Passes `read` (wait 100 ms at a time), collecting what came back while the queue is full.
bool pass_single(vexil::VexilClient& client, vexil::Read& read, const std::function<void()>& collect,
                 Clock::time_point deadline, Failures& failures) {
    for (;;) {
        const auto result = client.pass_read(read, 100);
        if (result == vexil::PassReadResult::success) {
            return true;
        }
        if (result != vexil::PassReadResult::queue_full || Clock::now() > deadline) {
            failures.add("pass_read of read " + std::to_string(read.get_read_tag()) + ": " + text_of(result));
            return false;
        }
        collect();
    }
}

bool pass_list(vexil::VexilClient& client, std::vector<vexil::Read>& list, const std::function<void()>& collect,
               Clock::time_point deadline, Failures& failures) {
    for (;;) {
        const auto result = client.pass_reads(list, 100);
        if (result == vexil::PassReadResult::success) {
            return true;
        }
        if (result != vexil::PassReadResult::queue_full || Clock::now() > deadline) {
            failures.add("pass_reads of a list of " + std::to_string(list.size()) + ": " + text_of(result));
            return false;
        }
        collect();
    }
}

/// The session itself; "" when everything came back as it should.
std::string run_scenario(const Options& options, unsigned seed, const std::string& sam_path) {
    Failures failures;
    const auto deadline = Clock::now() + std::chrono::seconds(options.wait_s);
    const auto contigs = example::load_fasta(options.reference);
    std::ostringstream sam_lines;
    Clock::time_point destroying;
    {
        vexil::VexilClient client(options.address, "dna_sim_fast", "", true);
        bass::data_wrappers::Metadata params;
        params.insert("client_name", std::string("environment_scenario"));
        params.insert("align_ref", options.reference);
        if (client.set_params(params) != vexil::Result::success) {
            return "set_params refused the align_ref and client_name\n";
        }
        if (const auto connected = client.connect(); connected != vexil::Result::success) {
            return "connect: " + text_of(connected) + " " + client.get_error_message() + "\n";
        }
        bass::data_wrappers::Metadata config;
        std::string header;
        if (client.get_basecalling_config(config) != vexil::Result::success ||
            client.get_alignment_sam_header(header) != vexil::Result::success) {
            return "no basecalling configuration or SAM header after connect\n";
        }

        // A read without samples: refused, with a warning on the library's log.
        vexil::Read bad;
        bad.set_read_tag(options.reads + 1);
        bad.get_metadata().insert("read_id", std::string("bad_read"));
        if (const auto refused = client.pass_read(bad, 100); refused != vexil::PassReadResult::bad_read) {
            failures.add("a read without raw_data: " + text_of(refused) + ", expected bad_read");
        }

        const auto stride = static_cast<std::uint32_t>(config.get_value<std::uint64_t>("model_stride"));
        example::ReadSimulator simulator(contigs, stride, 300, 3000, seed);
        example::ReadChecker checker(simulator, contigs, {}, &sam_lines);
        const std::function<void()> collect = [&] {
            std::vector<std::vector<vexil::Read>> groups;
            client.get_completed_reads(groups);
            checker.check(groups);
        };
        // Four singly, then four in one list, in turn.
        std::vector<vexil::Read> list;
        bool passing = true;
        for (unsigned tag = 1; tag <= options.reads && passing; ++tag) {
            example::ReadSource source;
            vexil::Read read = simulator.make(tag, source);
            checker.expect(tag, source);
            if ((tag - 1) % 8 < 4) {
                passing = pass_single(client, read, collect, deadline, failures);
            } else {
                list.push_back(std::move(read));
            }
            if (passing && (list.size() == 4 || (tag == options.reads && !list.empty()))) {
                passing = pass_list(client, list, collect, deadline, failures);
                list.clear();
            }
        }
        if (!options.state.empty()) {
            std::ofstream(options.state) << client.get_internal_state();
        }
        const auto left_s = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
        if (const auto finished = client.finish(static_cast<unsigned long long>(std::max<long long>(1, left_s)));
            passing && finished != vexil::Result::success) {
            failures.add("finish: " + text_of(finished));
        }
        collect();
        checker.count_lost();
        const auto& tally = checker.tally();
        if (passing && (tally.exact != options.reads || tally.aligned != options.reads || tally.wrong != 0)) {
            failures.add(std::to_string(tally.returned) + " reads back of " + std::to_string(options.reads) + ": " +
                         std::to_string(tally.exact) + " called exactly, " + std::to_string(tally.aligned) +
                         " aligned where they came from, " + std::to_string(tally.uncalled) + " uncalled, " +
                         std::to_string(tally.wrong) + " wrong, " + std::to_string(tally.lost) + " lost");
        }
        std::ofstream(sam_path) << header << (header.empty() || header.back() == '\n' ? "" : "\n") << sam_lines.str();
        destroying = Clock::now();
    }
    if (const double took = seconds_since(destroying); took > options.bound_s) {
        failures.add("destroying the client took " + std::to_string(took) + " s, bound " +
                     std::to_string(options.bound_s) + " s");
    }
    if (!failures.any()) {
        check_with_samtools(sam_path, options.reads, failures);
    }
    return failures.text();
}

/// Connecting to an address whose name resolves nowhere fails within the bound, and so does the
/// client's destruction after it.
std::string check_unresolvable(const Options& options) {
    auto client = std::make_unique<vexil::VexilClient>(options.unresolvable, "dna_sim_fast", "", true);
    bass::data_wrappers::Metadata params;
    params.insert<std::uint32_t>("reconnect_timeout", 2);
    params.insert<std::uint32_t>("query_timeout", 1000);
    if (client->set_params(params) != vexil::Result::success) {
        return "set_params refused reconnect_timeout and query_timeout\n";
    }
    auto start = Clock::now();
    const auto result = client->connect();
    const double connecting = seconds_since(start);
    start = Clock::now();
    client.reset();
    const double destroying = seconds_since(start);
    std::string failure;
    if (result == vexil::Result::success) {
        failure += "connect to " + options.unresolvable + " succeeded\n";
    }
    for (const auto& [what, took] :
         {std::pair{"connect to ", connecting}, std::pair{"destroying the client of ", destroying}}) {
        if (took > options.bound_s) {
            failure += what + options.unresolvable + " took " + std::to_string(took) + " s, bound " +
                       std::to_string(options.bound_s) + " s\n";
        }
    }
    return failure;
}

/// Clients that connect at once, a thread each, near the process's limits: each connects or fails
/// naming the cause, and none takes the process down; with --all-connect every one connects.
std::string check_clients_at_once(const Options& options) {
    std::vector<std::unique_ptr<vexil::VexilClient>> clients;
    for (unsigned i = 0; i < options.clients_at_once; ++i) {
        clients.push_back(std::make_unique<vexil::VexilClient>(options.address, "dna_sim_fast", "", true));
    }
    std::vector<vexil::Result> results(clients.size(), vexil::Result::no_connection);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&clients, &results, i] { results[i] = clients[i]->connect(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::string failure;
    unsigned connected = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string message = clients[i]->get_error_message();
        if (results[i] == vexil::Result::success) {
            ++connected;
        } else if (options.all_connect || results[i] != vexil::Result::failed ||
                   (message.find("could not start a thread") == std::string::npos &&
                    message.find("Too many open files") == std::string::npos &&
                    message.find("std::bad_alloc") == std::string::npos)) {
            std::ostringstream text;
            text << "client " << i << " of " << clients.size() << " connecting at once: " << results[i] << " "
                 << message << "\n";
            failure += text.str();
        }
    }
    std::cerr << connected << " of " << clients.size() << " clients connected at once\n";
    for (auto& client : clients) {
        client->disconnect();
    }
    return failure;
}

// ---- Host set-ups ----

/// The host's own Boost.Log: a core filter on its own severity and a sink counting its records.
class HostLog {
public:
    HostLog() {
        namespace logging = boost::log;
        logging::core::get()->set_filter(logging::trivial::severity >= logging::trivial::info);
        m_sink = boost::make_shared<Sink>(boost::make_shared<Backend>(m_count));
        logging::core::get()->add_sink(m_sink);
    }
    ~HostLog() { boost::log::core::get()->remove_sink(m_sink); }
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    static void records(int count) {
        for (int i = 0; i < count; ++i) {
            BOOST_LOG_TRIVIAL(info) << "host record " << i;
            BOOST_LOG_TRIVIAL(debug) << "below the host's filter";
        }
    }
    int host_records() const { return m_count.load(); }

private:
    class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    public:
        explicit Backend(std::atomic<int>& count) : m_count(count) {}
        void consume(const boost::log::record_view& record) {
            m_count += boost::log::extract<boost::log::trivial::severity_level>("Severity", record) ? 1 : 0;
        }

    private:
        std::atomic<int>& m_count;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    std::atomic<int> m_count{0};
    boost::shared_ptr<Sink> m_sink;
};

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminations = 0;

extern "C" void on_host_signal(int signal) { ++(signal == SIGINT ? g_interrupts : g_terminations); }

/// Handlers of the host's own for SIGINT and SIGTERM (without SA_RESTART, so that a system call
/// they interrupt fails with EINTR), and a thread that sends both to the process every 20 ms.
class HostSignals {
public:
    HostSignals() {
        struct sigaction action = {};
        action.sa_handler = on_host_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    void start_sending() {
        m_sender = std::thread([this] {
            for (int n = 0; !m_stop; ++n) {
                ::kill(::getpid(), n % 2 == 0 ? SIGINT : SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    /// Stops sending; what is wrong with the handlers, or "".
    std::string finish() {
        m_stop = true;
        if (m_sender.joinable()) {
            m_sender.join();
        }
        std::string failure;
        for (const int signal : {SIGINT, SIGTERM}) {
            struct sigaction now = {};
            sigaction(signal, nullptr, &now);
            if (now.sa_handler != on_host_signal) {
                failure += std::string("the host's handler of ") + ::strsignal(signal) + " was replaced\n";
            }
        }
        if (g_interrupts == 0 || g_terminations == 0) {
            failure += "the host's handlers saw " + std::to_string(g_interrupts) + " SIGINT and " +
                       std::to_string(g_terminations) + " SIGTERM\n";
        }
        return failure;
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_sender;
};

/// Threads that keep connecting and disconnecting clients while the main thread forks children,
/// each of which runs the scenario.
std::string fork_beside_threads(const Options& options) {
    std::atomic<bool> stop{false};
    std::atomic<int> connects{0};
    std::atomic<int> failed_connects{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < options.connecting_threads; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                vexil::VexilClient client(options.address, "dna_sim_fast", "", false);
                ++(client.connect() == vexil::Result::success ? connects : failed_connects);
            }
        });
    }
    // Forks once some connections are under way, then a child every 100 ms.
    const auto started = Clock::now();
    while (connects == 0 && failed_connects == 0 && seconds_since(started) < options.wait_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<pid_t> children;
    for (unsigned child = 0; child < options.fork_children; ++child) {
        std::cout.flush();
        std::cerr.flush();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const auto failure =
                    run_scenario(options, options.seed + child + 1, options.sam + "." + std::to_string(child));
            std::cerr << (failure.empty() ? "" : "child " + std::to_string(child) + ": " + failure) << std::flush;
            ::_exit(failure.empty() ? 0 : 1);
        }
        children.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string failure;
    const auto deadline = Clock::now() + std::chrono::seconds(options.wait_s);
    for (std::size_t child = 0; child < children.size(); ++child) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(children[child], &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended == 0) {
            ::kill(children[child], SIGKILL);
            ::waitpid(children[child], &status, 0);
            failure += "forked child " + std::to_string(child) + " hung (killed after " +
                       std::to_string(options.wait_s) + " s)\n";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failure += "forked child " + std::to_string(child) + " ended with wait status " + std::to_string(status) +
                       "\n";
        }
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    if (failed_connects != 0) {
        failure += "the parent's threads: " + std::to_string(failed_connects) + " of " +
                   std::to_string(connects + failed_connects) + " connects failed\n";
    }
    return failure;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "environment_scenario: " << error.what() << '\n';
        return 2;
    }
    if (options.locale) {
        std::setlocale(LC_ALL, "");
        std::locale::global(std::locale(""));
        if (std::string(std::localeconv()->decimal_point) != ",") {
            std::cerr << "the host locale has no decimal comma: the set-up is not in effect\n";
            return 1;
        }
    }
    std::unique_ptr<HostLog> host_log;
    if (options.host_log) {
        host_log = std::make_unique<HostLog>();
        HostLog::records(5);
    }
    std::unique_ptr<HostSignals> host_signals;
    if (options.signals) {
        host_signals = std::make_unique<HostSignals>();
        host_signals->start_sending();
    }

    std::string failure;
    try {
        if (!options.unresolvable.empty()) {
            failure += check_unresolvable(options);
        }
        if (options.clients_at_once > 0) {
            failure += check_clients_at_once(options);
        } else {
            failure += options.fork_children > 0 ? fork_beside_threads(options)
                                                 : run_scenario(options, options.seed, options.sam);
        }
    } catch (const std::exception& error) {
        failure += std::string("exception: ") + error.what() + "\n";
    }

    if (host_signals) {
        failure += host_signals->finish();
    }
    if (host_log) {
        HostLog::records(5);
        if (host_log->host_records() != 10) {
            failure += "the host's sink got " + std::to_string(host_log->host_records()) +
                       " of the host's 10 records at info\n";
        }
    }
    if (!failure.empty()) {
        std::cerr << "scenario FAILED:\n" << failure;
        return 1;
    }
    std::cerr << "scenario passed\n";
    return 0;
}
