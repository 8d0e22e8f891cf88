#include "basecall_client/called_keys.h"

namespace basecall_service {

void CalledKeys::write_to(bass::data_wrappers::MapWrapper& metadata) {
    for (auto& entry : m_entries) {
        std::string key(entry.prefix);
        key += entry.suffix;
        std::visit([&](auto& value) { metadata.emplace(std::move(key), std::move(value)); }, entry.value);
    }
    m_entries.clear();
}

}  // namespace basecall_service
