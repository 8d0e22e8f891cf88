#pragma once

#include "ipc_tools/request_errors.h"

#include <chrono>
#include <mutex>
#include <string>

namespace ipc_tools {

/// What one connected broker (so one connected client, or one server query while it runs) holds:
/// ZeroMQ's context (1, its mailbox), its I/O thread (2, mailbox and epoll) and reaper thread (2,
/// mailbox and epoll), the REQ socket's mailbox (1), the connection to the server (1), and the
/// broker's own descriptor that cuts waits short (1).
inline constexpr int DESCRIPTORS_PER_BROKER = 8;

/// Throws DescriptorShortage unless the process can open `needed` more descriptors now, found by
/// opening them and closing them again: a cost that does not grow with the descriptors the process
/// holds. ZeroMQ asserts, and so aborts the process, when it cannot make the epoll descriptors of a
/// context's threads: checked first, a process short of them gets an error instead. A descriptor
/// that a thread other than a broker's takes between the check and ZeroMQ's own can still leave
/// ZeroMQ short.
void require_free_descriptors(int needed);

/// Held by a broker from its check of the descriptors and threads it needs until ZeroMQ has made
/// them, so that brokers connecting at once, on any thread of the process, never count the same free
/// descriptors or threads twice. A fork never waits for it: a child forked while another thread held
/// it finds it free.
[[nodiscard]] std::unique_lock<std::mutex> hold_connection_setup();

/// The number the next descriptor opened will get (the lowest free one), found by opening one and
/// closing it again; -1 when none can be opened.
int next_descriptor_number();

/// Waits until descriptor `number` is open, or `limit` has passed: so that a connection ZeroMQ opens
/// on its I/O thread, after the connect returned, is counted by the next broker's check.
void await_descriptor(int number, std::chrono::milliseconds limit);

/// The text of a DescriptorShortage: `error_number` (EMFILE or ENFILE) met while `needed` more
/// descriptors were wanted and `available` could be opened.
std::string descriptor_shortage_text(int error_number, int needed, int available);

/// EMFILE and ENFILE.
bool is_descriptor_shortage(int error_number);

}  // namespace ipc_tools
