#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libkvel/core/bytes.h"

namespace libkvel {

// A bencode value: integer, byte string, list, or dictionary kept sorted by
// key in raw byte order with unique keys. A value owns its whole tree; copies
// are deep. Accessor misuse throws std::runtime_error; not thread-safe.
class BencodeValue {
public:
    enum class Kind : int32_t {
        Integer = 0,
        String = 1,
        List = 2,
        Dictionary = 3,
    };

    struct Entry;
    using List = std::vector<BencodeValue>;
    using Dictionary = std::vector<Entry>;

    BencodeValue() noexcept;  // the empty string
    // Any integer type whose values all fit in 64 signed bits.
    template <std::integral T>
        requires(!std::same_as<T, bool> && (std::signed_integral<T> || sizeof(T) < sizeof(int64_t)))
    BencodeValue(T value);
    BencodeValue(const char* text);
    BencodeValue(std::string&& bytes);
    BencodeValue(List&& list);
    // Entries are taken in the order they come; the caller keeps them sorted.
    BencodeValue(Dictionary&& entries);

    BencodeValue(const BencodeValue&) = default;
    BencodeValue(BencodeValue&&) noexcept = default;
    // Copies first, so a failed copy leaves the target as it was.
    BencodeValue& operator=(const BencodeValue& other);
    BencodeValue& operator=(BencodeValue&&) noexcept = default;

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

    // Throws "BencodeValue is not an integer" / "... not a string".
    int64_t as_integer() const;
    const std::string& as_string() const;

    // Dictionary: the value of `key`, inserting (key, empty string) at its
    // sorted place when absent. Throws "BencodeValue is not a dictionary".
    BencodeValue& operator[](std::string_view key);
    // Throws "Key not found in dictionary: <key>" when absent or not a dictionary.
    const BencodeValue& at(std::string_view key) const;
    // nullptr when absent or when this is not a dictionary.
    const BencodeValue* find(std::string_view key) const noexcept;
    BencodeValue* find(std::string_view key) noexcept;

    // List: throws "Index out of bounds" or "BencodeValue is not a list".
    BencodeValue& operator[](size_t index);
    const BencodeValue& operator[](size_t index) const;
    void push_back(BencodeValue&& value);

    // Byte length, element count or entry count; throws
    // "Size not applicable to this type" on an integer.
    size_t size() const;

    Bytes encode() const;
    void encode_to(Bytes& out) const;
    // One complete value filling the input exactly; any fault throws
    // std::runtime_error("Invalid bencode data").
    static BencodeValue decode(ByteView bytes);
    static BencodeValue decode(const uint8_t* data, size_t size);

private:
    friend class BencodeDecoder;

    const Dictionary* dictionary() const noexcept { return std::get_if<Dictionary>(&value_); }

    // Alternatives in the order of Kind, so that the index is the kind.
    std::variant<int64_t, std::string, List, Dictionary> value_;
};

struct BencodeValue::Entry {
    std::string key;
    BencodeValue value;
};

// Defined once Entry is complete: each may destroy the variant on the way out.
inline BencodeValue::BencodeValue() noexcept : value_(std::in_place_index<1>) {}
template <std::integral T>
    requires(!std::same_as<T, bool> && (std::signed_integral<T> || sizeof(T) < sizeof(int64_t)))
inline BencodeValue::BencodeValue(T value) : value_(std::in_place_index<0>, static_cast<int64_t>(value)) {}
inline BencodeValue::BencodeValue(const char* text) : value_(std::in_place_index<1>, text) {}
inline BencodeValue::BencodeValue(std::string&& bytes) : value_(std::in_place_index<1>, std::move(bytes)) {}
inline BencodeValue::BencodeValue(List&& list) : value_(std::in_place_index<2>, std::move(list)) {}
inline BencodeValue::BencodeValue(Dictionary&& entries) : value_(std::in_place_index<3>, std::move(entries)) {}

// Appends `bytes` as a bencode string: decimal length, ':', the bytes.
void encode_bencode_string(Bytes& out, std::string_view bytes);

}  // namespace libkvel
