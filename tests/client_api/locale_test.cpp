// A host that sets its locale (as graphical toolkits do at start-up, or through the C++ global
// locale) sees and sends the same texts as one in the C locale: numbers with '.' and no grouping.

#include "api_test_support.h"
#include "client_api/vexil_client.h"
#include "test_locales.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <locale>
#include <regex>
#include <sstream>

using bass::data_wrappers::Metadata;
using vexil::PassReadResult;
using vexil::Result;
using vexil::VexilClient;

namespace {

/// What one session shows of the numbers the library wrote and read.
struct SessionTexts {
    std::string connect_request;
    std::string float_by_name;
    std::string double_by_name;
    std::string sam_and_bed;
    std::string state_report;
};

void expect_same(const SessionTexts& expected, const SessionTexts& actual, const std::string& label) {
    EXPECT_EQ(expected.connect_request, actual.connect_request) << label;
    EXPECT_EQ(expected.float_by_name, actual.float_by_name) << label;
    EXPECT_EQ(expected.double_by_name, actual.double_by_name) << label;
    EXPECT_EQ(expected.sam_and_bed, actual.sam_and_bed) << label;
    EXPECT_EQ(expected.state_report, actual.state_report) << label;
}

/// The text of the server's last CONNECT request, as its request log shows it.
std::string last_connect(const std::string& requests) {
    const auto at = requests.rfind(" CONNECT ");
    return at == std::string::npos ? std::string() : requests.substr(at, requests.find('\n', at) - at);
}

class Sessions {
public:
    Sessions() : m_reference(api_test::random_sequence(3000, 5)) {
        m_fasta = m_server.dir().write("ref.fa", ">chr_sim\n" + m_reference + "\n");
        m_bed = m_server.dir().write("regions.bed", "chr_sim\t1000\t1100\tregion_a\n");
        m_trace_folder = m_server.dir().path("trace");
        std::filesystem::create_directories(m_trace_folder);
    }

    std::unique_ptr<VexilClient> make_client() const {
        return std::make_unique<VexilClient>(m_server.address(), "dna_sim_fast", m_trace_folder, false);
    }

    /// Connects with float options, aligns a read and reports what came back.
    SessionTexts run(VexilClient& client) const {
        Metadata params;
        params.insert("client_name", std::string("locale"));
        params.insert<std::uint32_t>("query_timeout", 5000 * api_test::slow_factor);
        params.insert("min_score_barcode_front", 60.5F);
        params.insert("min_score_adapter", 1234.25F);
        params.insert("align_ref", m_fasta);
        params.insert("bed_file", m_bed);
        EXPECT_EQ(Result::success, client.set_params(params));
        EXPECT_EQ(Result::success, client.connect()) << client.get_error_message();
        auto read = api_test::make_read(1, m_reference.substr(1050, 300));
        EXPECT_EQ(PassReadResult::success, client.pass_read(read, 1000));
        EXPECT_EQ(Result::success, client.finish(30 * api_test::slow_factor));

        SessionTexts texts;
        texts.connect_request = last_connect(m_server.requests());
        std::vector<std::vector<vexil::Read>> groups;
        client.get_completed_reads(groups);
        if (groups.size() != 1 || groups[0].size() != 1) {
            ADD_FAILURE() << groups.size() << " groups came back";
            return texts;
        }
        vexil::Read& called = groups[0][0];
        called.get_metadata().insert("host_double", 1234.25);
        texts.float_by_name = called.get_by_name("daq_scaling");
        texts.double_by_name = called.get_by_name("host_double");
        for (const auto& line : called.extract_sam_and_bed_lines(50.0F)) {
            texts.sam_and_bed += line.sam_line + "\n";
            for (const auto& bed_line : line.bed_lines) {
                texts.sam_and_bed += bed_line + "\n";
            }
        }
        // The server numbers its connections.
        texts.state_report = std::regex_replace(client.get_client_state(), std::regex("client_[0-9]+"), "client_N");
        return texts;
    }

    /// Trace lines that are not of the C locale's form: whole milliseconds, '.', three digits,
    /// "ms", two blanks, "thread:0x" and lower-case hexadecimal; a time taken after "[LEAVE]" alike.
    std::vector<std::string> misshapen_trace_lines(std::size_t& lines) const {
        const std::regex shape(R"(\d+\.\d{3}ms  thread:0x[0-9a-f]+ .+ \[(ENTER|TRACE)\] .*)");
        const std::regex leave_shape(R"(\d+\.\d{3}ms  thread:0x[0-9a-f]+ .+ \[LEAVE\] ( \d+\.\d{3}ms )?)");
        std::vector<std::string> misshapen;
        lines = 0;
        for (const auto& file : std::filesystem::directory_iterator(m_trace_folder)) {
            std::istringstream content(api_test::read_file(file.path().string()));
            for (std::string line; std::getline(content, line); ++lines) {
                if (!std::regex_match(line, shape) && !std::regex_match(line, leave_shape)) {
                    misshapen.push_back(line);
                }
            }
        }
        return misshapen;
    }

private:
    api_test::ServerProcess m_server;
    std::string m_reference;
    std::string m_fasta;
    std::string m_bed;
    std::string m_trace_folder;
};

void back_to_c_locale() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}

}  // namespace

TEST(Locale, NumbersKeepTheCLocalesFormWhateverLocaleTheHostSets) {
    std::string why;
    const auto locales = test_support::test_locales(why);
    if (locales.empty()) {
        GTEST_SKIP() << why;
    }
    const api_test::TempDir dir;
    ::setenv("ZEV_BASECALL_TRACE_CONFIG", dir.write("trace.cfg", "* trace_file\n").c_str(), 1);
    const Sessions sessions;
    SessionTexts expected;
    {
        auto client = sessions.make_client();
        expected = sessions.run(*client);
    }
    EXPECT_NE(std::string::npos, expected.connect_request.find(">min_score_barcode_front=60.500000>"))
            << expected.connect_request;
    EXPECT_EQ("0.500000", expected.float_by_name);
    EXPECT_EQ("1234.250000", expected.double_by_name);
    EXPECT_NE(std::string::npos, expected.sam_and_bed.find("\tchr_sim\t1051\t")) << expected.sam_and_bed;
    EXPECT_NE(std::string::npos, expected.sam_and_bed.find("region_a")) << expected.sam_and_bed;

    const std::vector<std::pair<std::string, void (*)(const char*)>> setters = {
            {"setlocale", [](const char* name) { ASSERT_NE(nullptr, std::setlocale(LC_ALL, name)); }},
            {"std::locale::global", [](const char* name) { std::locale::global(std::locale(name)); }},
    };
    for (const auto& name : locales) {
        for (const auto& [setter_name, set] : setters) {
            for (const bool before_client : {true, false}) {
                const std::string label =
                        setter_name + "(" + name + ") " + (before_client ? "before" : "after") + " the client was made";
                if (before_client) {
                    set(name.c_str());
                }
                auto client = sessions.make_client();
                if (!before_client) {
                    set(name.c_str());
                }
                const SessionTexts texts = sessions.run(*client);
                client.reset();
                back_to_c_locale();
                expect_same(expected, texts, label);
            }
        }
    }
    std::size_t lines = 0;
    const auto misshapen = sessions.misshapen_trace_lines(lines);
    EXPECT_GT(lines, 100U);
    EXPECT_TRUE(misshapen.empty()) << misshapen.size() << " of " << lines
                                   << " trace lines, the first: " << misshapen.front();
    ::unsetenv("ZEV_BASECALL_TRACE_CONFIG");
}
