#include "basecall_client/bounded_read_warning.h"

#include "test_support/log_recorder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using basecall_service::BoundedReadWarning;
using Severity = test_support::LogRecorder::Severity;

interfaces::ReadHolder read_of(unsigned long long tag) {
    interfaces::ReadHolder read;
    read.read_tag = tag;
    read.metadata.insert("read_id", "id_" + std::to_string(tag));
    return read;
}

// A server that bounds every read fills no log, yet every such read is counted: the first few are
// named one by one, then the read at each doubling of the count, and the last count at the end.
TEST(BoundedReadWarningTest, FirstReadsNamedThenEachDoublingThenTheConnectionsCount) {
    const test_support::LogRecorder log;
    BoundedReadWarning warning;
    for (unsigned long long tag = 1; tag <= 20; ++tag) {
        warning.read_bounded("server_a", read_of(tag), "movement of 3 values for 4");
    }
    auto warnings = log.at(Severity::warning);
    ASSERT_EQ(7U, warnings.size());
    const unsigned long long named[] = {1, 2, 3, 4, 5, 8, 16};
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        const std::string tag = std::to_string(named[i]);
        EXPECT_NE(std::string::npos, warnings[i].find("read " + tag + " (id_" + tag + ")")) << warnings[i];
        EXPECT_NE(std::string::npos, warnings[i].find("Bounded reads on this connection: " + tag)) << warnings[i];
    }

    warning.new_connection();
    warnings = log.at(Severity::warning);
    ASSERT_EQ(8U, warnings.size());
    EXPECT_NE(std::string::npos, warnings.back().find("server_a returned 20 called reads bounded")) << warnings.back();

    // A new connection names its first reads again; a count its last warning gave is not repeated.
    warning.read_bounded("server_b", read_of(21), "state_data of 2 values for 4");
    warning.new_connection();
    warnings = log.at(Severity::warning);
    ASSERT_EQ(9U, warnings.size());
    EXPECT_NE(std::string::npos, warnings.back().find("server_b returned read 21 (id_21)")) << warnings.back();
}

}  // namespace
