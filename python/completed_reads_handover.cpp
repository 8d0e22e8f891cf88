#include "python/completed_reads_handover.h"

#include "python/read_conversions.h"

#include <iterator>
#include <utility>

namespace tessellpy {

namespace {

void add_tags(const std::vector<vexil::Read>& group, std::vector<std::uint64_t>& tags) {
    for (const auto& read : group) {
        if (read.get_sub_tag() == 0) {
            tags.push_back(read.get_read_tag());
        }
    }
}

}  // namespace

CompletedReadsHandover::~CompletedReadsHandover() {
    if (m_converted) {
        const py::gil_scoped_acquire held;
        m_converted = py::object();
    }
}

void CompletedReadsHandover::clear() {
    m_converted = py::object();
    m_converted_tags.clear();
    m_converted_reads = 0;
}

py::list CompletedReadsHandover::hand_over(ReadTagLedger::Groups groups, ReadTagLedger& ledger) {
    py::list out;
    std::vector<std::uint64_t> tags;
    if (m_converted) {
        out = py::reinterpret_steal<py::list>(m_converted.release());
        tags = std::move(m_converted_tags);
        m_converted_tags.clear();
        m_converted_reads = 0;
    }
    std::size_t next = 0;
    try {
        for (; next < groups.size(); ++next) {
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            const std::size_t converted_tags = tags.size();
            add_tags(groups[next], tags);
            try {
                out.append(completed_group_to_list(std::move(groups[next])));
            } catch (...) {
                // Taken apart by a failed conversion (memory exhausted): lost, so its tags are freed.
                const std::vector<std::uint64_t> lost(tags.begin() + static_cast<std::ptrdiff_t>(converted_tags),
                                                      tags.end());
                tags.resize(converted_tags);
                ledger.release_handed_over(lost);
                ++next;
                throw;
            }
            std::vector<vexil::Read>().swap(groups[next]);  // its buffers serve the next group's arrays
        }
        // The last look: a signal that comes after it is raised in place of the list, as Python does
        // for any call's result.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    } catch (...) {
        // Another thread's handover may have kept groups meanwhile (a signal handler let it run).
        if (m_converted) {
            const auto end = PyList_GET_SIZE(out.ptr());
            if (PyList_SetSlice(out.ptr(), end, end, m_converted.ptr()) != 0) {
                PyErr_Clear();  // memory exhausted: the other thread's groups are lost
            }
            tags.insert(tags.end(), m_converted_tags.begin(), m_converted_tags.end());
        }
        m_converted_reads = static_cast<std::size_t>(PyList_GET_SIZE(out.ptr()));
        m_converted = std::move(out);
        m_converted_tags = std::move(tags);
        groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(next));
        ledger.keep_back(std::move(groups));
        throw;
    }
    ledger.release_handed_over(tags);
    return out;
}

}  // namespace tessellpy
