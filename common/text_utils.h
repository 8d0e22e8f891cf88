#pragma once

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace common {

/// Removes every white-space character, at the ends and inside, keeping the order of the others.
std::string trim(std::string s);

/// The text cut to `max_len` characters, the last three of them "..."; unchanged when it fits.
std::string trunc_long_str(const std::string& s, int32_t max_len);

/// Leaves out one final carriage return and a leading UTF-8 byte-order mark.
std::string clean_string(const std::string& s);

/// Shortens a demangled type name ("std::vector<std::string>" to "vector<string>").
std::string shortenClassname(std::string name);

/// Demangles an ABI type name and shortens it.
std::string demangle(const char* mangled);

/// Fixed notation with the precision, trailing zeros dropped down to one digit after the point.
std::string encode_float(float value, int32_t precision);

/// printf-style formatting into a string, in the C locale whatever the host set (the calling thread
/// switches for the call only); std::runtime_error when formatting fails.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf_va(const char* fmt, va_list args);

// Numbers as text, written and read in the C locale's form ('.' as the decimal point, no digit
// grouping) whatever the host set with setlocale, std::locale::global or the environment: servers,
// files, trace lines and callers must see the same text on every host. The library formats and
// parses around the host's locale and never changes it. Defined here, so that the read data model's
// archive, which has no compiled text utilities, can use them too.

/// An integer in decimal, or with base 16 in lower-case hexadecimal (without "0x").
template <typename Integer>
std::string integer_text(Integer value, int base = 10) {
    static_assert(std::is_integral<Integer>::value && !std::is_same<Integer, bool>::value, "an integer type");
    char buffer[sizeof(Integer) * 8 + 1];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, base);
    return std::string(buffer, result.ptr);
}

/// Fixed notation with `precision` digits after the point, as printf's "%.*f" writes it in the C
/// locale; precision 6 (and a negative one) gives std::to_string's form: 0.5 is "0.500000".
inline std::string fixed_text(double value, int precision = 6) {
    if (precision < 0) {
        precision = 6;
    }
    // The largest double has 309 digits before the point; the usual precisions fit on the stack.
    constexpr int STACK_PRECISION = 64;
    char stack_buffer[STACK_PRECISION + 320];
    std::vector<char> heap_buffer;
    char* buffer = stack_buffer;
    std::size_t size = sizeof(stack_buffer);
    if (precision > STACK_PRECISION) {
        heap_buffer.resize(static_cast<std::size_t>(precision) + 320);
        buffer = heap_buffer.data();
        size = heap_buffer.size();
    }
    const auto result = std::to_chars(buffer, buffer + size, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

/// Reads the whole of `text` as a number: no blanks, no '+', nothing after it. False, with `value`
/// untouched, when some of the text is not the number or the number is out of the type's range.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    static_assert(std::is_arithmetic<Number>::value && !std::is_same<Number, bool>::value, "a number type");
    Number parsed{};
    const char* const end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed);
    if (result.ec != std::errc() || result.ptr != end) {
        return false;
    }
    value = parsed;
    return true;
}

/// String streams whose numbers are in the C locale's form, whatever the global locale was when
/// they were made: stream formatting and extraction otherwise follow std::locale::global.
class ClassicOStringStream : public std::ostringstream {
public:
    ClassicOStringStream() { imbue(std::locale::classic()); }
};

class ClassicIStringStream : public std::istringstream {
public:
    explicit ClassicIStringStream(const std::string& text) : std::istringstream(text) { imbue(std::locale::classic()); }
};

}  // namespace common
