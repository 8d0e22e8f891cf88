#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace bass {
namespace data_wrappers {

namespace detail {

/// The type under which a value is stored. Values are stored with fixed-width types only, so that
/// a value given as `long long` or `unsigned long long` is found again by `extract<int64_t>` /
/// `extract<uint64_t>` (on Linux those are `long` and `unsigned long`); a plain `char` is stored as
/// int8_t.
template <typename T>
struct StorageType {
    using type = T;
};
template <>
struct StorageType<long long> {
    using type = int64_t;
};
template <>
struct StorageType<unsigned long long> {
    using type = uint64_t;
};
template <>
struct StorageType<char> {
    using type = int8_t;
};

template <typename T>
using storage_type_t = typename StorageType<std::remove_cv_t<std::remove_reference_t<T>>>::type;

/// The twelve value types of a map entry.
template <typename T>
constexpr bool is_value_type_v =
        std::is_same<T, bool>::value || std::is_same<T, int8_t>::value || std::is_same<T, uint8_t>::value ||
        std::is_same<T, int16_t>::value || std::is_same<T, uint16_t>::value || std::is_same<T, int32_t>::value ||
        std::is_same<T, uint32_t>::value || std::is_same<T, int64_t>::value || std::is_same<T, uint64_t>::value ||
        std::is_same<T, float>::value || std::is_same<T, double>::value || std::is_same<T, std::string>::value;

/// Types accepted by insert/emplace: the twelve, plus those stored as one of them.
template <typename T>
constexpr bool is_storable_v = is_value_type_v<storage_type_t<T>>;

}  // namespace detail

/// The key of one entry. A read's record is rebuilt for every read with the same few dozen keys,
/// none longer than a few words: they are kept in the entry itself, so that storing one costs no
/// allocation. A longer key is kept on the heap.
class EntryKey {
public:
    /// Longest key kept in the entry.
    static constexpr std::size_t INLINE_SIZE = 28;

    explicit EntryKey(std::string_view text);
    EntryKey(const EntryKey& other) : EntryKey(other.view()) {}
    EntryKey(EntryKey&& other) noexcept;
    EntryKey& operator=(const EntryKey& other);
    EntryKey& operator=(EntryKey&& other) noexcept;
    ~EntryKey() { release(); }

    std::string_view view() const { return {data(), m_size}; }
    std::string str() const { return std::string(view()); }

private:
    // A longer key's heap copy is pointed to from the start of the buffer (copied in and out,
    // so that the key needs no more than 4-byte alignment and fills 32 bytes).
    char* heap_text() const noexcept;
    const char* data() const noexcept { return m_size <= INLINE_SIZE ? m_buffer : heap_text(); }
    void release() noexcept;

    std::uint32_t m_size;
    char m_buffer[INLINE_SIZE];
};

/// An ordered map from a text key to one typed value (bool, 8- to 64-bit signed and unsigned
/// integers, float, double or string). A value keeps exactly the type it was stored with.
///
/// The entries lie in blocks the map owns, several entries a block, and a vector of pointers to
/// them sorted by key orders them: a read's record of some forty entries is two allocations, made
/// and freed whole, where a tree took a node, a key and a value holder for each (a hundred
/// allocations a read, half of them freed on another thread than made them). An entry never moves
/// once stored, so a pointer to its value stays valid until the entry is replaced or removed or
/// the map is cleared or destroyed; an entry is found by a binary search over the pointers.
class MapWrapper {
public:
    /// The value of an entry: one of the twelve types, by index in this order.
    using Value = std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
                               double, std::string>;
    struct Entry {
        EntryKey key;
        Value value;
    };
    /// One entry's place in the order, with the first eight bytes of its key as a number
    /// (big-endian, zero-padded): most comparisons are then one of numbers, and touch no entry.
    struct Slot {
        std::uint64_t prefix;
        Entry* entry;
    };
    using Schema = std::map<std::string, std::type_index>;
    using KeyTypeList = std::vector<std::pair<std::string, std::type_index>>;

    /// The entries in key order, read in place.
    class EntryRange {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Entry;
            using difference_type = std::ptrdiff_t;
            using pointer = const Entry*;
            using reference = const Entry&;
            explicit iterator(std::vector<Slot>::const_iterator at) : m_at(at) {}
            const Entry& operator*() const { return *m_at->entry; }
            const Entry* operator->() const { return m_at->entry; }
            iterator& operator++() {
                ++m_at;
                return *this;
            }
            bool operator==(const iterator& other) const { return m_at == other.m_at; }
            bool operator!=(const iterator& other) const { return m_at != other.m_at; }

        private:
            std::vector<Slot>::const_iterator m_at;
        };
        explicit EntryRange(const std::vector<Slot>& index) : m_index(index) {}
        iterator begin() const { return iterator(m_index.begin()); }
        iterator end() const { return iterator(m_index.end()); }
        std::size_t size() const { return m_index.size(); }

    private:
        const std::vector<Slot>& m_index;
    };

    MapWrapper() noexcept = default;
    MapWrapper(const MapWrapper& other);
    /// Takes the source's entries; the source is left empty and usable.
    MapWrapper(MapWrapper&& other) noexcept;
    MapWrapper& operator=(const MapWrapper& other);
    /// Frees this map's entries and takes the source's; the source is left empty (not swapped).
    MapWrapper& operator=(MapWrapper&& other) noexcept;
    ~MapWrapper();

    void swap(MapWrapper& other) noexcept;

    /// Creates the entry or replaces its value, whatever type it held.
    template <typename T, typename = std::enable_if_t<detail::is_storable_v<T> &&
                                                      !std::is_same<detail::storage_type_t<T>, std::string>::value>>
    void insert(std::string_view key, const T& value) {
        store_typed(key, static_cast<detail::storage_type_t<T>>(value));
    }
    void insert(std::string_view key, const std::string& value);

    /// As insert, moving the value in (a moved string leaves the caller's string empty).
    template <typename T, typename = std::enable_if_t<detail::is_storable_v<T>>>
    void emplace(std::string_view key, T&& value) {
        using Stored = detail::storage_type_t<T>;
        if constexpr (std::is_same<Stored, std::remove_cv_t<std::remove_reference_t<T>>>::value) {
            store_typed(key, Stored(std::forward<T>(value)));
        } else {
            store_typed(key, static_cast<Stored>(value));
        }
    }

    /// Makes room for `count` entries in all, so that storing that many allocates nothing more.
    void reserve(std::size_t count);

    /// Points `out` at the stored value when the key holds exactly a T. Another type: false, null
    /// `out`. Absent key: false, `out` untouched. Nothing is copied or removed.
    template <typename T>
    bool extract(std::string_view key, const T*& out) const {
        static_assert(detail::is_value_type_v<T>, "extract needs one of the twelve stored value types");
        const Entry* found = find(key);
        if (found == nullptr) {
            return false;
        }
        out = std::get_if<T>(&found->value);
        return out != nullptr;
    }

    /// As extract, handing out a pointer through which the stored value may be changed.
    template <typename T>
    bool extract(std::string_view key, T*& out) const {
        const T* found = out;
        const bool result = extract<T>(key, found);
        out = const_cast<T*>(found);
        return result;
    }

    /// A copy of the stored T; std::out_of_range when the key is absent or holds another type.
    template <typename T>
    T get_value(std::string_view key) const {
        using Stored = detail::storage_type_t<T>;
        const Stored* value = nullptr;
        if (!extract<Stored>(key, value)) {
            throw std::out_of_range("Could not find key '" + std::string(key) + "' in map.");
        }
        return static_cast<T>(*value);
    }

    bool exists(std::string_view key) const { return find(key) != nullptr; }
    /// Type of the stored value; the type of void when the key is absent.
    const std::type_info& check_type(std::string_view key) const;
    /// The value as text by its stored type (see write_to_stream for the whole map).
    std::string get_as_string(std::string_view key) const;
    /// Every key with the type of its value, in key order.
    KeyTypeList get_keys() const;
    bool empty() const { return m_index.empty(); }
    std::size_t size() const { return m_index.size(); }
    /// Every entry in key order, read in place: a walk that neither copies keys, as get_keys does,
    /// nor looks each value up again.
    EntryRange entries() const { return EntryRange(m_index); }
    /// The type of a stored value.
    static const std::type_info& type_of(const Value& value);

    /// Same keys with values of the same types; floats and doubles equal within 1e-6.
    bool operator==(const MapWrapper& other) const;
    bool operator!=(const MapWrapper& other) const { return !(*this == other); }

    /// Writes "{ (k1=v1), (k2=v2) }"; an empty map as "{}".
    std::ostream& write_to_stream(std::ostream& stream) const;

    /// Copies every entry of `other` in; its values replace this map's under shared keys.
    void merge(const MapWrapper& other);
    /// As merge, moving the entries over rather than copying them (they keep their places in
    /// memory, and pointers to them stay valid); `other` is left empty.
    void merge(MapWrapper&& other);
    /// Erases the entry; std::out_of_range when the key is absent.
    void remove(std::string_view key);
    void clear() noexcept;
    /// Entries whose key the schema lacks or whose stored type differs from the schema's, with their
    /// stored type; erased from the map when `remove` is true.
    Schema validate(const Schema& schema, bool remove);

private:
    struct Block;

    const Entry* find(std::string_view key) const;
    /// The position in the index of the first entry whose key is not below `key`.
    std::vector<Slot>::iterator lower_bound(std::uint64_t prefix, std::string_view key);
    void store(std::string_view key, Value&& value);
    // One overload a stored type, made in the .cpp: code built against this header then never makes
    // or destroys a Value itself. GCC gives the variant's visitation tables unique symbols, and one
    // unique symbol in a plugin keeps glibc from ever unloading it.
    void store_typed(std::string_view key, bool value);
    void store_typed(std::string_view key, int8_t value);
    void store_typed(std::string_view key, uint8_t value);
    void store_typed(std::string_view key, int16_t value);
    void store_typed(std::string_view key, uint16_t value);
    void store_typed(std::string_view key, int32_t value);
    void store_typed(std::string_view key, uint32_t value);
    void store_typed(std::string_view key, int64_t value);
    void store_typed(std::string_view key, uint64_t value);
    void store_typed(std::string_view key, float value);
    void store_typed(std::string_view key, double value);
    void store_typed(std::string_view key, std::string&& value);
    /// Room for one more pointer in the index, and memory for one more entry, not constructed.
    void* make_room();
    /// Destroys an entry no longer in the index; its memory is used again by the next entry.
    void drop(Entry* entry) noexcept;
    /// A new block for at least `count` entries, placed in front of the others.
    void add_block(std::size_t count);
    void release() noexcept;

    std::vector<Slot> m_index;  // every entry, sorted by key
    Block* m_blocks = nullptr;  // the block entries are taken from first; the others follow it
    void* m_free = nullptr;     // memory of dropped entries, each pointing to the next
};

inline std::ostream& operator<<(std::ostream& stream, const MapWrapper& map) { return map.write_to_stream(stream); }

}  // namespace data_wrappers
}  // namespace bass
