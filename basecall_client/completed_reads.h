#pragma once

#include "basecall_client/called_keys.h"
#include "interfaces/read_holder.h"

#include <cstddef>
#include <list>
#include <memory>

namespace basecall_service {

// The reads ready for the caller, in the order they are handed out, each with the metadata entries
// of its call not yet written into it: they are written on the thread that takes the reads, which
// then allocates what it will free. Takes no lock: the read buffer's guards it.
class CompletedReads {
public:
    void push_back(std::unique_ptr<interfaces::ReadHolder> read, CalledKeys keys = CalledKeys());
    // Appends every read of `reads`, complete already, leaving `reads` empty.
    void append(interfaces::ReadList& reads);
    // Puts every read of `reads`, complete already, in front, leaving `reads` empty.
    void prepend(interfaces::ReadList& reads);

    std::size_t size() const { return m_reads.size(); }
    bool empty() const { return m_reads.empty(); }
    interfaces::ReadHolder& back() { return *m_reads.back().read; }

    template <typename Visit>
    void for_each_read(Visit&& visit) const {
        for (const auto& completed : m_reads) {
            visit(*completed.read);
        }
    }

    // Takes every read out, its entries still to be written, and leaves this empty.
    CompletedReads take_all();
    // Writes each read's entries into it and appends the reads, in order, to `out`; this is left empty.
    void complete_into(interfaces::ReadList& out);

private:
    struct Completed {
        std::unique_ptr<interfaces::ReadHolder> read;
        CalledKeys keys;
    };
    std::list<Completed> m_reads;
};

}  // namespace basecall_service
