#pragma once

#include "ipc_tools/request_errors.h"

#include <string>

namespace ipc_tools {

/// The threads ZeroMQ starts for one connected broker: its I/O thread and its reaper thread.
inline constexpr int THREADS_PER_BROKER = 2;

/// Throws ThreadShortage unless `count` more threads can start now. ZeroMQ asserts, and so aborts the
/// process, when it cannot start a thread: checked first, a process short of room for them gets an
/// error instead. Under a finite RLIMIT_AS, room for their stacks is reserved for a moment and given
/// back; under a finite RLIMIT_NPROC that the machine's tasks could reach, they are started and
/// ended again. Neither costs more with the threads or descriptors the process holds. A thread that
/// another thread or process starts between the check and ZeroMQ's own can still leave ZeroMQ short.
void require_startable_threads(int count, const std::string& purpose);

/// "Resource temporarily unavailable: could not start a thread (<purpose>)", with the limits that
/// apply and what a connected client holds.
std::string thread_shortage_text(int error_number, const std::string& purpose);

}  // namespace ipc_tools
