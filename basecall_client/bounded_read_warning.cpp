#include "basecall_client/bounded_read_warning.h"

#include "common/logger.h"

namespace basecall_service {

namespace {

bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

void BoundedReadWarning::new_connection() {
    if (m_count > m_reported) {
        ZEV_LOG(common::logging::warning) << "The server at " << m_server << " returned " << m_count
                                          << " called reads bounded to fit on the connection that ended.";
    }
    m_count = 0;
    m_reported = 0;
}

void BoundedReadWarning::read_bounded(const std::string& server, const interfaces::ReadHolder& read,
                                      const std::string& what) {
    m_server = server;
    ++m_count;
    if (m_count > NAMED_READS && !is_power_of_two(m_count)) {
        return;
    }
    m_reported = m_count;
    const std::string* read_id = nullptr;
    const bool has_id = read.metadata.extract<std::string>("read_id", read_id);
    ZEV_LOG(common::logging::warning) << "The server at " << server << " returned read " << read.read_tag
                                      << (has_id ? " (" + *read_id + ")" : std::string())
                                      << " with data that does not fit what it claims: " << what
                                      << ". What fits is kept and the read is returned without the rest. Bounded "
                                         "reads on this connection: "
                                      << m_count
                                      << (m_count == NAMED_READS ? "; from now on only the 8th, 16th, 32nd... are named"
                                                                 : "")
                                      << ".";
}

}  // namespace basecall_service
