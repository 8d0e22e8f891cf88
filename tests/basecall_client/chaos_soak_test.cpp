// A bounded chaos soak: random faults against the engine; every read comes back exactly once.

#include "test_support/chaos_soak.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

namespace {

// Sized so that each build spends a quarter to half a minute on a quiet machine, with faults all the
// way through, and stays well inside the time limit on one kept busy (the release soak of 1000 reads
// took up to four minutes beside eight busy loops; 150 reads under the thread sanitizer two minutes
// at load 25, and more than the limit at load 50).
#if defined(__SANITIZE_THREAD__)
constexpr int slow_factor = 10;
constexpr std::size_t soak_reads = 80;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int slow_factor = 3;
constexpr std::size_t soak_reads = 400;
#else
constexpr int slow_factor = 1;
constexpr std::size_t soak_reads = 600;
#endif

// VEXIL_SOAK_SEED repeats a run; otherwise every run draws its own seed and prints it.
std::uint64_t soak_seed() {
    if (const char* text = std::getenv("VEXIL_SOAK_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::random_device{}();
}

TEST(ChaosSoak, EveryReadComesBackExactlyOnceThroughRandomFaults) {
    test_support::TempDir dir;
    chaos_soak::SoakOptions options;
    options.seed = soak_seed();
    std::cout << "chaos soak seed: " << options.seed << " (VEXIL_SOAK_SEED repeats it)" << std::endl;
    options.reads = soak_reads;
    options.max_samples = slow_factor == 1 ? 1000000 : 200000;
    options.request_timeout_ms = 100 * static_cast<std::uint32_t>(slow_factor);
    options.fault_interval = std::chrono::milliseconds(150 * slow_factor);
    options.time_limit = std::chrono::seconds(240);
    const auto report = chaos_soak::run(options, dir.ipc_endpoint());
    std::cout << report.summary() << std::endl;
    EXPECT_TRUE(report.ok()) << "seed " << options.seed << ": " << report.summary();
    EXPECT_EQ(report.called + report.uncalled, options.reads);
    // The faults stop before the last client takes the rest, so many reads end called. Not most: the
    // faults keep the wall clock's pace, and a busy machine slows the reads, not the faults (beside
    // eight busy loops, 45 % once ended called).
    EXPECT_GT(report.called, options.reads / 5);
    EXPECT_GT(report.faults_survivable + report.faults_fatal, 0U);
}

}  // namespace
