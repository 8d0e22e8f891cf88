#include "reference_server/connection_numbers.h"

#include "common/text_utils.h"
#include "ipc_tools/client_options.h"
#include "ipc_tools/connection_string.h"

#include <cstdint>
#include <typeinfo>

namespace reference_server {

namespace {

namespace cs = ipc_tools::connection_string;

template <typename T>
bool reads_whole(const std::string& value) {
    T number{};
    return common::parse_number(value, number);
}

// Whether `value` reads whole as `type`; true for types that are not numbers.
bool reads_as(const std::type_index& type, const std::string& value) {
    if (type == typeid(int)) {
        return reads_whole<int>(value);
    }
    if (type == typeid(unsigned int)) {
        return reads_whole<unsigned int>(value);
    }
    if (type == typeid(long long)) {
        return reads_whole<long long>(value);
    }
    if (type == typeid(unsigned long long)) {
        return reads_whole<unsigned long long>(value);
    }
    if (type == typeid(float)) {
        return reads_whole<float>(value);
    }
    if (type == typeid(double)) {
        return reads_whole<double>(value);
    }
    return true;
}

std::string refusal(const std::string& key, const std::string& value) {
    return "the value '" + value + "' of '" + key +
           "' is not a number in the C locale's form ('.' before any decimals, no grouping) within its range";
}

}  // namespace

std::string unreadable_number(const std::string& text) {
    const auto split = text.find(cs::CONFIG_SEPARATOR);
    if (split == std::string::npos) {
        return {};
    }
    const auto pairs = cs::get_kvps(text.substr(split + 1));
    if (!pairs) {
        return {};
    }
    const auto timeout = pairs->find(cs::KEY_CONNECTION_CLIENT_TIMEOUT);
    if (timeout != pairs->end() && !reads_whole<std::uint32_t>(timeout->second)) {
        return refusal(timeout->first, timeout->second);
    }
    const client_options::RegisteredClientOptions registry;
    for (const auto& key : registry.keys()) {
        const auto pair = pairs->find(key);
        const auto type = registry.type_of(key);
        if (pair != pairs->end() && type && !reads_as(*type, pair->second)) {
            return refusal(key, pair->second);
        }
    }
    return {};
}

}  // namespace reference_server
