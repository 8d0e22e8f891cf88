#include "ipc_tools/waiter_table.h"

#include "ipc_tools/awake_poll.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using ipc_tools::WaiterTable;

// Two tables on one file stand for two processes: each holds its own open file and counter lock.
TEST(WaiterTable, seesTheWaitersOfOtherProcessesAndNotItsOwn) {
    const test_support::TempDir folder;
    const auto path = folder.path("waiters");
    WaiterTable first(path);
    WaiterTable second(path);
    ASSERT_TRUE(first.shared());
    ASSERT_TRUE(second.shared());

    first.enter();
    EXPECT_EQ(first.waiting_here(), 1);
    EXPECT_FALSE(first.waiting_elsewhere());
    EXPECT_TRUE(second.waiting_elsewhere());
    {
        const ipc_tools::ReplyWaiter waiter(second);
        EXPECT_FALSE(waiter.alone()) << "a thread of another process waits";
    }
    first.leave();
    EXPECT_FALSE(second.waiting_elsewhere());
    {
        const ipc_tools::ReplyWaiter waiter(second);
        EXPECT_TRUE(waiter.alone());
        const ipc_tools::ReplyWaiter other_thread(second);
        EXPECT_FALSE(waiter.alone()) << "another thread of the same process waits";
        EXPECT_TRUE(first.waiting_elsewhere());
    }
    EXPECT_EQ(second.waiting_here(), 0);
}

TEST(WaiterTable, aCounterLeftRaisedByAnEndedProcessIsClearedByTheNextOne) {
    const test_support::TempDir folder;
    const auto path = folder.path("waiters");
    WaiterTable survivor(path);
    {
        WaiterTable ended(path);
        ended.enter();  // and never leaves, as a process killed mid-wait
    }
    EXPECT_TRUE(survivor.waiting_elsewhere()) << "an unowned raised counter errs on the side of sleeping";
    const WaiterTable next(path);
    EXPECT_FALSE(next.waiting_elsewhere());
    EXPECT_FALSE(survivor.waiting_elsewhere());
}

TEST(WaiterTable, withoutAUsableFileOrAFreeCounterCountsItsOwnThreadsAndStillSeesOthers) {
    const test_support::TempDir folder;
    WaiterTable nowhere(folder.path("missing/waiters"));
    EXPECT_FALSE(nowhere.shared());
    nowhere.enter();
    EXPECT_EQ(nowhere.waiting_here(), 1);
    EXPECT_FALSE(nowhere.waiting_elsewhere());
    nowhere.leave();

    // A link planted where the file should be is not followed.
    const auto target = folder.write("target", "");
    ASSERT_EQ(symlink(target.c_str(), folder.path("link").c_str()), 0);
    EXPECT_FALSE(WaiterTable(folder.path("link")).shared());
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0) << "the link's target is left alone";

    const auto path = folder.path("waiters");
    std::vector<std::unique_ptr<WaiterTable>> tables;
    for (std::size_t i = 0; i < WaiterTable::SLOTS; ++i) {
        tables.push_back(std::make_unique<WaiterTable>(path));
        ASSERT_TRUE(tables.back()->shared());
    }
    WaiterTable late(path);
    EXPECT_FALSE(late.shared()) << "every counter is taken";
    late.enter();
    EXPECT_FALSE(tables.front()->waiting_elsewhere()) << "it cannot be seen";
    EXPECT_EQ(late.waiting_here(), 1);
    late.leave();
    tables.back()->enter();
    EXPECT_TRUE(late.waiting_elsewhere()) << "but it sees the others";
    tables.back()->leave();
}
