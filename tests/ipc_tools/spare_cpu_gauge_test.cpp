#include "ipc_tools/spare_cpu_gauge.h"

#include <gtest/gtest.h>

#include <unistd.h>

using ipc_tools::SpareCpuGauge;

TEST(SpareCpuGauge, ReadsTheRunnableCountOrRefusesTheText) {
    EXPECT_EQ(SpareCpuGauge::runnable_in("0.10 0.20 0.30 3/456 789"), 3);
    EXPECT_EQ(SpareCpuGauge::runnable_in("25.12 28.20 23.62 31/1502 48811\n"), 31);
    for (const char* text :
         {"", "0.10 0.20 0.30", "0.10 0.20 0.30 /456 7", "0.10 0.20 0.30 456 7", "0.10 0.20 0.30 x3/456 7",
          "0.10 0.20 0.30 99999999999/4 7", "0.10 0.20 0.30 -3/4 7", "0.10 0.20 0.30 3"}) {
        EXPECT_EQ(SpareCpuGauge::runnable_in(text), -1) << text;
    }
}

TEST(SpareCpuGauge, ReadsAControlGroupsQuotaInWholeCpus) {
    EXPECT_EQ(SpareCpuGauge::cpus_in_quota("250000 100000"), 3);
    EXPECT_EQ(SpareCpuGauge::cpus_in_quota("200000 100000\n"), 2);
    EXPECT_EQ(SpareCpuGauge::cpus_in_quota("50000 100000"), 1);
    // No quota (version 2's "max", version 1's -1) or a text that cannot be read.
    for (const char* text : {"max 100000", "-1 100000", "", "100000", "100000 0", "100000 x", "x 100000"}) {
        EXPECT_EQ(SpareCpuGauge::cpus_in_quota(text), -1) << text;
    }
}

TEST(SpareCpuGauge, SpareOnlyWhileACpuIsFreeOrWhenItCannotTell) {
    EXPECT_TRUE(SpareCpuGauge::spare_for(1, 8));
    EXPECT_TRUE(SpareCpuGauge::spare_for(7, 8));
    EXPECT_FALSE(SpareCpuGauge::spare_for(8, 8));
    EXPECT_FALSE(SpareCpuGauge::spare_for(30, 8));
    EXPECT_TRUE(SpareCpuGauge::spare_for(-1, 8));
    EXPECT_TRUE(SpareCpuGauge::spare_for(30, -1));
    // The reader itself is running: a machine of one CPU never has one to spare for it.
    EXPECT_FALSE(SpareCpuGauge::spare_for(1, 1));

    const int cpus = SpareCpuGauge::usable_cpus();
    EXPECT_GE(cpus, 1);
    EXPECT_LE(cpus, sysconf(_SC_NPROCESSORS_ONLN));
}
