#include "common/diagnostics/tracing/trace_line_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using common::diagnostics::tracing::TraceMode;
using common::diagnostics::tracing::details::TraceLineQueue;

namespace {

constexpr std::size_t BOUND = 16 * 1024 * 1024;

// Lines pushed without waiting until the first is dropped.
std::size_t fill(TraceLineQueue& queue, const std::string& line) {
    std::size_t queued = 0;
    while (queue.push_line(TraceMode::stdout, line, false) != TraceLineQueue::Pushed::dropped) {
        ++queued;
    }
    return queued;
}

}  // namespace

// The bound is mostly text: lines of a typical trace length fill nearly all of it.
TEST(TraceLineQueue, HoldsAboutItsBoundOfText) {
    TraceLineQueue queue(BOUND, std::chrono::seconds(60));
    const std::string line(100, 'x');
    const std::size_t queued = fill(queue, line);
    EXPECT_GE(queued * line.size(), BOUND * 9 / 10) << queued << " lines";
    EXPECT_EQ(1U, queue.take_dropped());

    // What the writer takes is what was queued, in order; writing it makes room again.
    std::vector<TraceLineQueue::Item> taken;
    ASSERT_TRUE(queue.take_all(taken));
    std::size_t lines = 0;
    std::size_t bytes = 0;
    for (const auto& run : taken) {
        lines += run.lines();
        bytes += TraceLineQueue::cost_of(run.text.size(), run.lines());
        EXPECT_EQ(line, run.line(run.lines() - 1));
    }
    EXPECT_EQ(queued, lines);
    EXPECT_EQ(TraceLineQueue::Pushed::dropped, queue.push_line(TraceMode::stdout, line, false));
    ASSERT_TRUE(queue.begin_write());
    queue.end_write(lines, bytes);
    EXPECT_EQ(queued, fill(queue, line));
}

// Lines keep their order and their modes among the jobs; the exit counts what was never written.
TEST(TraceLineQueue, KeepsOrderAndCountsWhatTheExitLeaves) {
    TraceLineQueue queue(BOUND, std::chrono::seconds(60));
    int jobs = 0;
    EXPECT_EQ(TraceLineQueue::Pushed::queued_writer_idle, queue.push_line(TraceMode::stdout, "a"));
    queue.push_line(TraceMode::stdout, "");
    queue.push_job([&jobs] { ++jobs; });
    queue.push_line(TraceMode::stderr, "line\nwith a newline");
    queue.push_line(TraceMode::stdout, "d");

    std::vector<TraceLineQueue::Item> taken;
    ASSERT_TRUE(queue.take_all(taken));
    ASSERT_EQ(4U, taken.size());
    EXPECT_EQ(TraceMode::stdout, taken[0].mode);
    ASSERT_EQ(2U, taken[0].lines());
    EXPECT_EQ("a", taken[0].line(0));
    EXPECT_EQ("", taken[0].line(1));
    EXPECT_EQ("a\n\n", taken[0].text);
    ASSERT_TRUE(taken[1].job);
    taken[1].job();
    EXPECT_EQ(1, jobs);
    EXPECT_EQ(TraceMode::stderr, taken[2].mode);
    ASSERT_EQ(1U, taken[2].lines());
    EXPECT_EQ("line\nwith a newline", taken[2].line(0));
    EXPECT_EQ("d", taken[3].line(0));

    // Two of the four taken lines written; one more queued: two taken and one queued are left.
    ASSERT_TRUE(queue.begin_write());
    queue.end_write(2, TraceLineQueue::cost_of(taken[0].text.size(), 2));
    queue.push_line(TraceMode::stdout, "e");
    EXPECT_EQ(3U, queue.abandon(std::chrono::milliseconds(0)));
    EXPECT_FALSE(queue.begin_write());
}
