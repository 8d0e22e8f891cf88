#include "basecall_client/completed_reads.h"

#include <utility>

namespace basecall_service {

void CompletedReads::push_back(std::unique_ptr<interfaces::ReadHolder> read, CalledKeys keys) {
    m_reads.push_back({std::move(read), std::move(keys)});
}

void CompletedReads::append(interfaces::ReadList& reads) {
    for (auto& read : reads) {
        push_back(std::move(read));
    }
    reads.clear();
}

void CompletedReads::prepend(interfaces::ReadList& reads) {
    CompletedReads front;
    front.append(reads);
    m_reads.splice(m_reads.begin(), front.m_reads);
}

CompletedReads CompletedReads::take_all() {
    CompletedReads taken;
    taken.m_reads.swap(m_reads);
    return taken;
}

void CompletedReads::complete_into(interfaces::ReadList& out) {
    for (auto& completed : m_reads) {
        completed.keys.write_to(completed.read->metadata);
        out.push_back(std::move(completed.read));
    }
    m_reads.clear();
}

}  // namespace basecall_service
