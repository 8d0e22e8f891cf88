#include "data_wrappers/map_wrapper.h"

#include "common/text_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>

namespace bass {
namespace data_wrappers {

EntryKey::EntryKey(std::string_view text) : m_size(0), m_buffer() {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("Map key of " + std::to_string(text.size()) + " characters is too long.");
    }
    if (text.size() <= INLINE_SIZE) {
        std::memcpy(m_buffer, text.data(), text.size());
    } else {
        char* const heap = new char[text.size()];
        std::memcpy(heap, text.data(), text.size());
        std::memcpy(m_buffer, &heap, sizeof(heap));
    }
    m_size = static_cast<std::uint32_t>(text.size());
}

EntryKey::EntryKey(EntryKey&& other) noexcept : m_size(other.m_size) {
    std::memcpy(m_buffer, other.m_buffer, INLINE_SIZE);
    other.m_size = 0;
}

EntryKey& EntryKey::operator=(const EntryKey& other) {
    if (this != &other) {
        *this = EntryKey(other);
    }
    return *this;
}

EntryKey& EntryKey::operator=(EntryKey&& other) noexcept {
    if (this != &other) {
        release();
        m_size = other.m_size;
        std::memcpy(m_buffer, other.m_buffer, INLINE_SIZE);
        other.m_size = 0;
    }
    return *this;
}

char* EntryKey::heap_text() const noexcept {
    char* heap = nullptr;
    std::memcpy(&heap, m_buffer, sizeof(heap));
    return heap;
}

void EntryKey::release() noexcept {
    if (m_size > INLINE_SIZE) {
        delete[] heap_text();
    }
    m_size = 0;
}

namespace {

using Value = MapWrapper::Value;
using Entry = MapWrapper::Entry;

using Slot = MapWrapper::Slot;

// Up to this many entries a key is looked for slot by slot rather than by halves.
constexpr std::size_t LINEAR_SEARCH_SIZE = 8;

std::uint64_t prefix_of(std::string_view key) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, key.data(), std::min(key.size(), sizeof(raw)));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(raw);  // the key's first byte the most significant
#else
    return raw;
#endif
}

/// A key looked for, with its prefix. Prefixes order keys as their texts do wherever they differ
/// (a key that ends reads as zeros, below any byte); equal ones leave it to the texts.
struct Probe {
    explicit Probe(std::string_view text) : prefix(prefix_of(text)), key(text) {}
    std::uint64_t prefix;
    std::string_view key;
};

bool below(const Slot& slot, const Probe& probe) {
    return slot.prefix != probe.prefix ? slot.prefix < probe.prefix : slot.entry->key.view() < probe.key;
}

bool holds(const Slot& slot, const Probe& probe) {
    if (slot.prefix != probe.prefix) {
        return false;
    }
    // Equal prefixes cover the first eight bytes of keys of equal length.
    const std::string_view key = slot.entry->key.view();
    const std::size_t covered = sizeof(slot.prefix);
    return key.size() == probe.key.size() &&
           (key.size() <= covered ||
            std::memcmp(key.data() + covered, probe.key.data() + covered, key.size() - covered) == 0);
}

bool slot_below(const Slot& lhs, const Slot& rhs) {
    return lhs.prefix != rhs.prefix ? lhs.prefix < rhs.prefix : lhs.entry->key.view() < rhs.entry->key.view();
}

bool same_key(const Slot& lhs, const Slot& rhs) {
    return lhs.prefix == rhs.prefix && lhs.entry->key.view() == rhs.entry->key.view();
}

std::string value_as_string(const Value& value) {
    return std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same<T, std::string>::value) {
                    return v;
                } else if constexpr (std::is_same<T, bool>::value) {
                    return v ? "1" : "0";
                } else if constexpr (std::is_floating_point<T>::value) {
                    return common::fixed_text(v);
                } else if constexpr (sizeof(T) < sizeof(int32_t)) {
                    // Widened first, so that an 8-bit value prints as a number.
                    return std::to_string(static_cast<int32_t>(v));
                } else {
                    return std::to_string(v);
                }
            },
            value);
}

/// Values of the same stored type compared by type: floats within 1e-6 (strictly; NaN is never
/// equal, not even to NaN), everything else exactly.
bool values_equal(const Value& lhs, const Value& rhs) {
    if (lhs.index() != rhs.index()) {
        return false;
    }
    return std::visit(
            [&rhs](const auto& left) {
                using T = std::decay_t<decltype(left)>;
                const T& right = *std::get_if<T>(&rhs);
                if constexpr (std::is_floating_point<T>::value) {
                    return std::fabs(left - right) < static_cast<T>(1e-6);
                } else {
                    return left == right;
                }
            },
            lhs);
}

}  // namespace

/// A run of entries, allocated with its header in one piece.
struct MapWrapper::Block {
    Block* next;
    std::size_t capacity;
    std::size_t used;

    static constexpr std::size_t HEADER =
            (sizeof(Block*) + 2 * sizeof(std::size_t) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
    void* slot(std::size_t position) {
        return reinterpret_cast<unsigned char*>(this) + HEADER + position * sizeof(Entry);
    }
};

MapWrapper::MapWrapper(const MapWrapper& other) {
    if (other.empty()) {
        return;
    }
    try {
        reserve(other.size());
        for (const Slot& slot : other.m_index) {
            m_index.push_back({slot.prefix, new (make_room()) Entry(*slot.entry)});
        }
    } catch (...) {
        release();
        throw;
    }
}

MapWrapper::MapWrapper(MapWrapper&& other) noexcept
    : m_index(std::move(other.m_index)), m_blocks(other.m_blocks), m_free(other.m_free) {
    other.m_index.clear();
    other.m_blocks = nullptr;
    other.m_free = nullptr;
}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    if (this != &other) {
        // Copied whole first: a copy that fails leaves this map as it was.
        MapWrapper copy(other);
        swap(copy);
    }
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) noexcept {
    release();
    if (this != &other) {
        swap(other);
    }
    return *this;
}

MapWrapper::~MapWrapper() { release(); }

void MapWrapper::swap(MapWrapper& other) noexcept {
    m_index.swap(other.m_index);
    std::swap(m_blocks, other.m_blocks);
    std::swap(m_free, other.m_free);
}

void MapWrapper::release() noexcept {
    for (const Slot& slot : m_index) {
        slot.entry->~Entry();
    }
    std::vector<Slot>().swap(m_index);
    while (m_blocks != nullptr) {
        Block* const next = m_blocks->next;
        ::operator delete(m_blocks);
        m_blocks = next;
    }
    m_free = nullptr;
}

void MapWrapper::clear() noexcept { release(); }

void MapWrapper::add_block(std::size_t count) {
    void* const memory = ::operator new(Block::HEADER + count * sizeof(Entry));
    m_blocks = new (memory) Block{m_blocks, count, 0};
}

void MapWrapper::reserve(std::size_t count) {
    if (count <= size()) {
        return;
    }
    m_index.reserve(count);
    const std::size_t room = m_blocks == nullptr ? 0 : m_blocks->capacity - m_blocks->used;
    if (count - size() > room) {
        add_block(count - size());
    }
}

void* MapWrapper::make_room() {
    if (m_index.size() == m_index.capacity()) {
        m_index.reserve(std::max<std::size_t>(8, 2 * m_index.capacity()));
    }
    if (m_free != nullptr) {
        void* const slot = m_free;
        m_free = *static_cast<void**>(slot);
        return slot;
    }
    if (m_blocks == nullptr || m_blocks->used == m_blocks->capacity) {
        add_block(std::max<std::size_t>(8, size()));
    }
    return m_blocks->slot(m_blocks->used++);
}

void MapWrapper::drop(Entry* entry) noexcept {
    entry->~Entry();
    void* const slot = entry;
    *static_cast<void**>(slot) = m_free;
    m_free = slot;
}

const MapWrapper::Entry* MapWrapper::find(std::string_view key) const {
    const Probe probe(key);
    if (m_index.size() <= LINEAR_SEARCH_SIZE) {
        // A read as a caller makes it: a few entries, whose slots take a cache line or two.
        for (const Slot& slot : m_index) {
            if (holds(slot, probe)) {
                return slot.entry;
            }
        }
        return nullptr;
    }
    const auto found = std::lower_bound(m_index.begin(), m_index.end(), probe,
                                        [](const Slot& slot, const Probe& sought) { return below(slot, sought); });
    return found != m_index.end() && holds(*found, probe) ? found->entry : nullptr;
}

std::vector<MapWrapper::Slot>::iterator MapWrapper::lower_bound(std::uint64_t prefix, std::string_view key) {
    Probe probe(key);
    probe.prefix = prefix;
    // A record written in key order only ever adds at the end: that is tried first.
    if (m_index.empty() || below(m_index.back(), probe)) {
        return m_index.end();
    }
    return std::lower_bound(m_index.begin(), m_index.end(), probe,
                            [](const Slot& slot, const Probe& sought) { return below(slot, sought); });
}

#define VEXIL_STORE_TYPED(type)                                      \
    void MapWrapper::store_typed(std::string_view key, type value) { \
        store(key, Value(std::in_place_type<type>, value));          \
    }
VEXIL_STORE_TYPED(bool)
VEXIL_STORE_TYPED(int8_t)
VEXIL_STORE_TYPED(uint8_t)
VEXIL_STORE_TYPED(int16_t)
VEXIL_STORE_TYPED(uint16_t)
VEXIL_STORE_TYPED(int32_t)
VEXIL_STORE_TYPED(uint32_t)
VEXIL_STORE_TYPED(int64_t)
VEXIL_STORE_TYPED(uint64_t)
VEXIL_STORE_TYPED(float)
VEXIL_STORE_TYPED(double)
#undef VEXIL_STORE_TYPED

void MapWrapper::store_typed(std::string_view key, std::string&& value) {
    store(key, Value(std::in_place_type<std::string>, std::move(value)));
}

void MapWrapper::store(std::string_view key, Value&& value) {
    const std::uint64_t prefix = prefix_of(key);
    const auto place = lower_bound(prefix, key);
    if (place != m_index.end() && place->prefix == prefix && place->entry->key.view() == key) {
        place->entry->value = std::move(value);
        return;
    }
    const auto position = place - m_index.begin();
    void* const slot = make_room();
    Entry* entry = nullptr;
    try {
        entry = new (slot) Entry{EntryKey(key), std::move(value)};
    } catch (...) {
        *static_cast<void**>(slot) = m_free;
        m_free = slot;
        throw;
    }
    // The index has room: this cannot throw.
    m_index.insert(m_index.begin() + position, Slot{prefix, entry});
}

void MapWrapper::insert(std::string_view key, const std::string& value) {
    store(key, Value(std::in_place_type<std::string>, value));
}

const std::type_info& MapWrapper::type_of(const Value& value) {
    return std::visit([](const auto& v) -> const std::type_info& { return typeid(v); }, value);
}

const std::type_info& MapWrapper::check_type(std::string_view key) const {
    const Entry* found = find(key);
    return found == nullptr ? typeid(void) : type_of(found->value);
}

std::string MapWrapper::get_as_string(std::string_view key) const {
    const Entry* found = find(key);
    if (found == nullptr) {
        throw std::out_of_range("Key '" + std::string(key) + "' not found.");
    }
    return value_as_string(found->value);
}

MapWrapper::KeyTypeList MapWrapper::get_keys() const {
    KeyTypeList keys;
    keys.reserve(m_index.size());
    for (const Slot& slot : m_index) {
        keys.emplace_back(slot.entry->key.str(), std::type_index(type_of(slot.entry->value)));
    }
    return keys;
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    if (m_index.size() != other.m_index.size()) {
        return false;
    }
    // Both sorted by key: equal maps hold equal keys at equal positions.
    for (std::size_t i = 0; i < m_index.size(); ++i) {
        if (!same_key(m_index[i], other.m_index[i]) ||
            !values_equal(m_index[i].entry->value, other.m_index[i].entry->value)) {
            return false;
        }
    }
    return true;
}

std::ostream& MapWrapper::write_to_stream(std::ostream& stream) const {
    stream << "{";
    for (std::size_t position = 0; position < m_index.size(); ++position) {
        const Entry& entry = *m_index[position].entry;
        stream << " (" << entry.key.view() << "=" << value_as_string(entry.value) << ")";
        stream << (position + 1 < m_index.size() ? "," : " ");
    }
    stream << "}";
    return stream;
}

void MapWrapper::merge(const MapWrapper& other) {
    if (&other != this) {
        merge(MapWrapper(other));
    }
}

namespace {

/// Merges the sorted slots of `from` into the sorted `into`, which has room for the result, from
/// the back, so that the slots of `into` move at most once. Of two entries under one key the
/// one of `from` stays when `from_wins`; the other is handed to `drop`.
template <typename Drop>
void merge_from_back(std::vector<Slot>& into, const std::vector<Slot>& from, std::size_t merged_size, bool from_wins,
                     const Drop& drop) {
    std::size_t i = from.size();
    std::size_t j = into.size();
    into.resize(merged_size, Slot{0, nullptr});
    std::size_t k = merged_size;
    while (i > 0) {
        --k;
        if (j > 0 && !slot_below(into[j - 1], from[i - 1])) {
            if (same_key(into[j - 1], from[i - 1])) {
                --i;
                if (from_wins) {
                    drop(into[j - 1].entry);
                    into[j - 1] = from[i];
                } else {
                    drop(from[i].entry);
                }
            }
            --j;
            into[k] = into[j];
        } else {
            --i;
            into[k] = from[i];
        }
    }
}

}  // namespace

void MapWrapper::merge(MapWrapper&& other) {
    if (&other == this) {
        return;
    }
    if (empty()) {
        swap(other);
        other.clear();
        return;
    }
    if (other.empty()) {
        other.clear();
        return;
    }
    std::size_t only_theirs = 0;
    for (std::size_t i = 0, j = 0; j < other.m_index.size(); ++j) {
        const Slot& theirs = other.m_index[j];
        while (i < m_index.size() && slot_below(m_index[i], theirs)) {
            ++i;
        }
        if (i == m_index.size() || !same_key(m_index[i], theirs)) {
            ++only_theirs;
        }
    }
    const std::size_t merged_size = m_index.size() + only_theirs;
    const auto drop_entry = [this](Entry* entry) { drop(entry); };
    // The other's entries stay where they are: their blocks and free memory become this map's.
    if (other.m_blocks != nullptr) {
        Block* last = other.m_blocks;
        while (last->next != nullptr) {
            last = last->next;
        }
        // Entries are taken from the first block: this map's own stays first, with its room.
        if (m_blocks == nullptr) {
            m_blocks = other.m_blocks;
        } else {
            last->next = m_blocks->next;
            m_blocks->next = other.m_blocks;
        }
        other.m_blocks = nullptr;
    }
    while (other.m_free != nullptr) {
        void* const slot = other.m_free;
        other.m_free = *static_cast<void**>(slot);
        *static_cast<void**>(slot) = m_free;
        m_free = slot;
    }
    if (merged_size <= m_index.capacity()) {
        merge_from_back(m_index, other.m_index, merged_size, true, drop_entry);
    } else if (merged_size <= other.m_index.capacity()) {
        // A read's results, reserved for its whole record, take the few entries the caller gave it
        // in place: nothing is allocated.
        merge_from_back(other.m_index, m_index, merged_size, false, drop_entry);
        m_index.swap(other.m_index);
    } else {
        std::vector<Slot> merged;
        merged.reserve(merged_size);
        std::merge(m_index.begin(), m_index.end(), other.m_index.begin(), other.m_index.end(),
                   std::back_inserter(merged), [](const Slot& lhs, const Slot& rhs) { return slot_below(lhs, rhs); });
        // Under a shared key std::merge puts this map's entry first: the other's replaces it.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            if (i + 1 < merged.size() && same_key(merged[i], merged[i + 1])) {
                drop(merged[i].entry);
                continue;
            }
            merged[kept++] = merged[i];
        }
        merged.resize(kept);
        m_index.swap(merged);
    }
    other.m_index.clear();
}

void MapWrapper::remove(std::string_view key) {
    const Probe probe(key);
    const auto found = std::lower_bound(m_index.begin(), m_index.end(), probe,
                                        [](const Slot& slot, const Probe& sought) { return below(slot, sought); });
    if (found == m_index.end() || !holds(*found, probe)) {
        throw std::out_of_range("Key '" + std::string(key) + "' not found.");
    }
    drop(found->entry);
    m_index.erase(found);
}

MapWrapper::Schema MapWrapper::validate(const Schema& schema, bool remove) {
    Schema offending;
    for (const Slot& slot : m_index) {
        const std::type_index type(type_of(slot.entry->value));
        const auto expected = schema.find(slot.entry->key.str());
        if (expected == schema.end() || expected->second != type) {
            offending.emplace(slot.entry->key.str(), type);
        }
    }
    if (remove && !offending.empty()) {
        std::size_t kept = 0;
        for (const Slot& slot : m_index) {
            if (offending.count(slot.entry->key.str()) != 0) {
                drop(slot.entry);
            } else {
                m_index[kept++] = slot;
            }
        }
        m_index.resize(kept);
    }
    return offending;
}

}  // namespace data_wrappers
}  // namespace bass
