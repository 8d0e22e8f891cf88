#include "basecall_client/link_silence_reporter.h"
#include "test_support/log_recorder.h"

#include <gtest/gtest.h>

using basecall_service::LinkSilenceReporter;
using test_support::LogRecorder;
using Clock = std::chrono::steady_clock;

// A server that cannot be reached: what the system said is warned about at once, a silence only
// 3 s in; then every 30 s, whichever it is.
TEST(LinkSilenceReporter, an_unreachable_server_is_warned_about_at_once_when_the_system_said_why) {
    const LogRecorder log;
    LinkSilenceReporter reporter;
    reporter.set_endpoint("tcp://vexil-host:5555");
    const auto now = Clock::now();
    reporter.connecting(now + std::chrono::seconds(300), std::chrono::seconds(300));

    reporter.server_unreachable("Connection refused (127.0.0.1:5555)", false, now);
    auto warnings = log.at(LogRecorder::Severity::warning);
    ASSERT_EQ(1U, warnings.size());
    EXPECT_NE(std::string::npos,
              warnings[0].find("Cannot reach the basecall server at tcp://vexil-host:5555: Connection refused "
                               "(127.0.0.1:5555). Connecting goes on trying"))
            << warnings[0];
    reporter.server_unreachable("Connection refused (127.0.0.1:5555)", false, now);
    EXPECT_EQ(1U, log.at(LogRecorder::Severity::warning).size()) << "the next warning comes 30 s later";

    LinkSilenceReporter silent;
    silent.set_endpoint("tcp://vexil-host:5555");
    silent.connecting(now + std::chrono::seconds(300), std::chrono::seconds(300));
    silent.server_unreachable("no answer to the connection attempt (10.0.0.1:5555)", true, now);
    EXPECT_EQ(1U, log.at(LogRecorder::Severity::warning).size()) << "a silence of no time is not warned about";
    silent.server_unreachable("no answer to the connection attempt (10.0.0.1:5555)", true,
                              now - std::chrono::seconds(4));
    warnings = log.at(LogRecorder::Severity::warning);
    ASSERT_EQ(2U, warnings.size());
    EXPECT_NE(std::string::npos, warnings[1].find("No answer from the basecall server at tcp://vexil-host:5555 for 4 "
                                                  "s: no answer to the connection attempt (10.0.0.1:5555)"))
            << warnings[1];
}
