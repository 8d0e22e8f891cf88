#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

namespace basecall_service {

// The tags of the reads the server returned lately, so that a read returned a second time is
// named as such rather than taken for a read of another client. Only the most recent tags are
// kept (some 150 KiB a client at most): a server that repeats a read does so soon, and memory stays
// bounded however long the client runs. Worker thread only.
class ReturnedReads {
public:
    static constexpr std::size_t CAPACITY = 4096;

    // The read with this tag (the 32 bits that travel) was returned.
    void returned(std::uint32_t read_tag);
    // The read with this tag was among the last CAPACITY reads returned.
    bool was_returned(std::uint32_t read_tag) const { return m_tags.count(read_tag) != 0; }

private:
    std::unordered_set<std::uint32_t> m_tags;
    std::deque<std::uint32_t> m_order;  // oldest first
};

}  // namespace basecall_service
