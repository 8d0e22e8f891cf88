#include "ipc_tools/spare_cpu_gauge.h"

#include <gtest/gtest.h>

using ipc_tools::SpareCpuGauge;

TEST(SpareCpuGauge, ReadsTheRunnableCountOrRefusesTheText) {
    EXPECT_EQ(SpareCpuGauge::runnable_in("0.10 0.20 0.30 3/456 789"), 3);
    EXPECT_EQ(SpareCpuGauge::runnable_in("25.12 28.20 23.62 31/1502 48811\n"), 31);
    for (const char* text : {"", "0.10 0.20 0.30", "0.10 0.20 0.30 /456 7", "0.10 0.20 0.30 456 7",
                             "0.10 0.20 0.30 x3/456 7", "0.10 0.20 0.30 99999999999/4 7"}) {
        EXPECT_EQ(SpareCpuGauge::runnable_in(text), -1) << text;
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
}
