#include "ipc_tools/waiter_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ipc_tools {

namespace {

constexpr std::size_t COUNTER_BYTES = sizeof(std::atomic<std::int32_t>);
constexpr std::size_t TABLE_BYTES = WaiterTable::SLOTS * COUNTER_BYTES;

flock counter_range(std::size_t slot, short type) {
    flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(slot * COUNTER_BYTES);
    range.l_len = static_cast<off_t>(COUNTER_BYTES);
    return range;
}

}  // namespace

WaiterTable::WaiterTable(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return;
    }
    map(descriptor);
    if (m_counters != nullptr) {
        claim(descriptor);
    }
    // The mapping keeps the open file, and with it the counter's lock, until it is unmapped; the
    // process holds no descriptor for the table.
    close(descriptor);
}

WaiterTable::~WaiterTable() {
    if (m_counters != nullptr) {
        munmap(m_counters, TABLE_BYTES);  // drops the counter's lock
    }
}

WaiterTable& WaiterTable::of_process() {
    // Never destroyed: requesters may still wait while static objects are destroyed at exit.
    static WaiterTable* const table = new WaiterTable("/dev/shm/vexil-reply-waiters-1-" + std::to_string(getuid()));
    return *table;
}

bool WaiterTable::waiting_elsewhere() const {
    if (m_counters == nullptr) {
        return false;
    }
    for (std::size_t slot = 0; slot < SLOTS; ++slot) {
        const Counter& counter = m_counters[slot];
        if (&counter != m_own && counter.load(std::memory_order_relaxed) > 0) {
            return true;
        }
    }
    return false;
}

void WaiterTable::map(int descriptor) {
    struct stat status {};
    // Someone else's file, or one that cannot be grown, is not used: the counts would not be ours.
    const bool usable = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == getuid() &&
                        (status.st_size >= static_cast<off_t>(TABLE_BYTES) ||
                         ftruncate(descriptor, static_cast<off_t>(TABLE_BYTES)) == 0);
    void* const mapped =
            usable ? mmap(nullptr, TABLE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0) : MAP_FAILED;
    if (mapped == MAP_FAILED) {
        return;
    }
    // The file starts zeroed, and zero is an atomic counter's representation of 0.
    m_counters = static_cast<Counter*>(mapped);
}

void WaiterTable::claim(int descriptor) {
    for (std::size_t slot = 0; slot < SLOTS; ++slot) {
        Counter& counter = m_counters[slot];
        const bool unclaimed = m_own == &m_local;
        // A raised counter that can be locked was left so by a process that ended mid-wait.
        if ((unclaimed || counter.load(std::memory_order_relaxed) != 0) && lock(descriptor, slot)) {
            counter.store(0, std::memory_order_relaxed);
            if (unclaimed) {
                m_own = &counter;
            } else {
                unlock(descriptor, slot);
            }
        }
    }
}

bool WaiterTable::lock(int descriptor, std::size_t slot) {
    // Locks of the open file, not of the process: two tables of one process exclude each other too.
    flock range = counter_range(slot, F_WRLCK);
    return fcntl(descriptor, F_OFD_SETLK, &range) == 0;
}

void WaiterTable::unlock(int descriptor, std::size_t slot) {
    flock range = counter_range(slot, F_UNLCK);
    fcntl(descriptor, F_OFD_SETLK, &range);
}

}  // namespace ipc_tools
