#pragma once

#include "data_wrappers/map_wrapper.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace basecall_service {

// The metadata entries of a called read, in the order they were written, to be written into the
// read's metadata later, on the thread that hands the read to the caller. A map entry costs a few
// allocations (node, key, value); made on the worker and freed on the caller's thread, each of them
// crosses between the C library's per-thread arenas, which cost more than the decoding itself. Here
// a read's entries take one allocation, besides the texts longer than a string holds in place.
// Keys are static texts: a key is its two parts joined (the second may be empty).
class CalledKeys {
public:
    using Value = std::variant<bool, int32_t, uint64_t, float, std::string>;

    CalledKeys() = default;

    // A value is kept under the type it is given as, which is the type the metadata stores it as.
    template <typename T>
    void insert(const char* key, T value) {
        insert(key, "", std::move(value));
    }
    template <typename T>
    void insert(const char* prefix, const char* suffix, T value) {
        if (m_entries.empty()) {
            m_entries.reserve(TYPICAL_ENTRIES);
        }
        m_entries.push_back({prefix, suffix, Value(std::in_place_type<T>, std::move(value))});
    }

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }

    // Writes every entry into `metadata` in order, each replacing a value under its key, and leaves
    // this empty. Texts are moved, not copied.
    void write_to(bass::data_wrappers::MapWrapper& metadata);

private:
    // A read without barcoding has about 40 keys, one with it about 100.
    static constexpr std::size_t TYPICAL_ENTRIES = 48;

    struct Entry {
        const char* prefix;
        const char* suffix;
        Value value;
    };
    std::vector<Entry> m_entries;
};

}  // namespace basecall_service
