#pragma once

#include "ipc_tools/request_errors.h"

#include <string>

namespace ipc_tools {

/// The threads ZeroMQ starts for one connected broker: its I/O thread and its reaper thread.
inline constexpr int THREADS_PER_BROKER = 2;

/// Throws ThreadShortage unless `count` more threads can start now. ZeroMQ asserts, and so aborts the
/// process, when it cannot start a thread: a process short of room for them gets an error instead.
/// Only under a finite RLIMIT_AS or an RLIMIT_NPROC that the machine's tasks could reach (no cost
/// otherwise), `count` threads are started and joined: what ZeroMQ's own start would meet, with no
/// estimate of stack sizes; with them running, room is reserved for a moment for ZeroMQ's first
/// allocations, which it asserts on too. Their stacks stay in glibc's stack cache, where ZeroMQ's threads, started
/// next under the same connection-setup lock, take them up: memory that other threads' arenas fill
/// meanwhile cannot leave ZeroMQ without a stack. The library's other threads start under that lock
/// too; a thread the host starts in between can still take a cached stack.
void require_startable_threads(int count, const std::string& purpose);

/// "Resource temporarily unavailable: could not start a thread (<purpose>)", with the limits that
/// apply and what a connected client holds.
std::string thread_shortage_text(int error_number, const std::string& purpose);

}  // namespace ipc_tools
