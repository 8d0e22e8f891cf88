#pragma once

#include "python/read_tag_ledger.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessellpy {

namespace py = pybind11;

/// Completed reads on their way to the caller of get_completed_reads. They are converted to read
/// dicts group by group, looking at pending signals in between so that Ctrl-C is prompt. An
/// exception (a signal handler's) loses none of them: the groups converted so far stay here and the
/// others go back to the ledger, their tags still held, and the next handover gives them first.
/// A tag is freed only once its read is the caller's. Used with the interpreter lock held.
class CompletedReadsHandover {
public:
    CompletedReadsHandover() = default;
    /// Takes the interpreter lock if clear() was not called, which its owner does first.
    ~CompletedReadsHandover();
    CompletedReadsHandover(const CompletedReadsHandover&) = delete;
    CompletedReadsHandover& operator=(const CompletedReadsHandover&) = delete;

    /// What an interrupted handover kept, then `groups` (their tags held in `ledger` by
    /// hold_returned), as lists of read dicts.
    py::list hand_over(ReadTagLedger::Groups groups, ReadTagLedger& ledger);
    /// Drops what an interrupted handover kept, as its owner goes.
    void clear();
    /// How many reads an interrupted handover kept; known without the interpreter.
    std::size_t kept_reads() const { return m_converted_reads; }

private:
    /// Group lists converted by a handover an exception ended; null when none.
    py::object m_converted;
    /// The tags their reads hold.
    std::vector<std::uint64_t> m_converted_tags;
    /// How many groups (reads) they are.
    std::size_t m_converted_reads = 0;
};

}  // namespace tessellpy
