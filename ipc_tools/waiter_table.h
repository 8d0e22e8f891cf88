#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ipc_tools {

/// Counts the threads waiting for a reply in every process of this user that shares the table's
/// file, so that a requester can tell whether it waits alone on the machine and not only in its own
/// process: clients in several processes (one per instrument channel, a Python worker each) would
/// otherwise each keep a core busy while they all wait for one server.
///
/// The file holds one counter per process. A process claims a free counter by taking a lock on its
/// bytes; the kernel drops the lock when the process ends, however it ends, so a counter left
/// raised by a process killed mid-wait is found unowned and cleared by the next process that
/// claims one. Until then it makes everyone wait asleep, the cheap side to err on. Without the
/// file (no shared memory, all counters taken) the table counts this process's threads only, and
/// others cannot see them.
class WaiterTable {
public:
    static constexpr std::size_t SLOTS = 128;

    explicit WaiterTable(const std::string& path);
    ~WaiterTable();
    WaiterTable(const WaiterTable&) = delete;
    WaiterTable& operator=(const WaiterTable&) = delete;

    /// The table every requester of this process uses: a file in /dev/shm per user and layout.
    static WaiterTable& of_process();

    /// Whether the table reaches other processes (it has the file and a counter in it).
    bool shared() const { return m_own != &m_local; }

    /// A thread of this process starts or stops waiting for a reply.
    void enter() { m_own->fetch_add(1, std::memory_order_relaxed); }
    void leave() { m_own->fetch_sub(1, std::memory_order_relaxed); }

    /// Threads of this process waiting for a reply.
    int waiting_here() const { return m_own->load(std::memory_order_relaxed); }
    /// Whether a thread of another process waits for a reply.
    bool waiting_elsewhere() const;

private:
    using Counter = std::atomic<std::int32_t>;
    static_assert(Counter::is_always_lock_free, "counters shared between processes must be lock-free");

    void map(int descriptor);
    void claim(int descriptor);
    static bool lock(int descriptor, std::size_t slot);
    static void unlock(int descriptor, std::size_t slot);

    Counter* m_counters = nullptr;
    Counter m_local{0};
    Counter* m_own = &m_local;
};

}  // namespace ipc_tools
