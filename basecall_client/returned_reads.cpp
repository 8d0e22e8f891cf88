#include "basecall_client/returned_reads.h"

namespace basecall_service {

void ReturnedReads::returned(std::uint32_t read_tag) {
    // A tag the caller reuses comes back once per read; it is listed once.
    if (!m_tags.insert(read_tag).second) {
        return;
    }
    m_order.push_back(read_tag);
    if (m_order.size() > CAPACITY) {
        m_tags.erase(m_order.front());
        m_order.pop_front();
    }
}

}  // namespace basecall_service
