#pragma once

#include "interfaces/read_holder.h"

#include <cstdint>
#include <string>

namespace basecall_service {

// Warnings that the server's called reads did not fit what they claimed and were bounded to fit.
// Each of the first few such reads of a connection is named in a warning of its own; after that a
// warning comes at every doubling of the connection's count (the 8th, 16th, 32nd...), naming the
// read that reached it and the count, so that a server that does it for every read fills no log
// yet every such read is counted. The count of the connection that ends is reported at the next
// one unless its last warning gave it. Worker thread only.
class BoundedReadWarning {
public:
    // Reads named one by one at the start of each connection.
    static constexpr std::uint64_t NAMED_READS = 5;

    // A new connection: the count of the last one is reported if not yet given, and starts again.
    void new_connection();
    // `what` was bounded to fit `read`, returned by the server at `server`.
    void read_bounded(const std::string& server, const interfaces::ReadHolder& read, const std::string& what);

private:
    std::string m_server;
    std::uint64_t m_count = 0;
    std::uint64_t m_reported = 0;  // the count the last warning gave
};

}  // namespace basecall_service
