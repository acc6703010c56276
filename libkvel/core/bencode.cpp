#include "libkvel/core/bencode.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

namespace libkvel {

namespace {

// Raw byte order: unsigned bytes from the first, a prefix before its extensions.
// std::string_view compares through char_traits<char>, which compares as
// unsigned char.
inline bool key_less(std::string_view a, std::string_view b) noexcept { return a.compare(b) < 0; }

// The first entry whose key is not less than `key`.
template <class Entries>
auto lower_bound_key(Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const BencodeValue::Entry& entry, std::string_view k) { return key_less(entry.key, k); });
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_decimal(Bytes& out, int64_t value) {
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    out.insert(out.end(), text, end);
}

}  // namespace

BencodeValue& BencodeValue::operator=(const BencodeValue& other) {
    if (this != &other) {
        BencodeValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

int64_t BencodeValue::as_integer() const {
    if (const int64_t* value = std::get_if<int64_t>(&value_)) return *value;
    throw std::runtime_error("BencodeValue is not an integer");
}

const std::string& BencodeValue::as_string() const {
    if (const std::string* value = std::get_if<std::string>(&value_)) return *value;
    throw std::runtime_error("BencodeValue is not a string");
}

BencodeValue& BencodeValue::operator[](std::string_view key) {
    Dictionary* entries = std::get_if<Dictionary>(&value_);
    if (!entries) throw std::runtime_error("BencodeValue is not a dictionary");
    auto it = lower_bound_key(*entries, key);
    if (it != entries->end() && it->key == key) return it->value;
    return entries->insert(it, Entry{std::string(key), BencodeValue()})->value;
}

const BencodeValue* BencodeValue::find(std::string_view key) const noexcept {
    const Dictionary* entries = dictionary();
    if (!entries) return nullptr;
    auto it = lower_bound_key(*entries, key);
    if (it != entries->end() && it->key == key) return &it->value;
    return nullptr;
}

BencodeValue* BencodeValue::find(std::string_view key) noexcept {
    return const_cast<BencodeValue*>(std::as_const(*this).find(key));
}

const BencodeValue& BencodeValue::at(std::string_view key) const {
    if (const BencodeValue* value = find(key)) return *value;
    throw std::runtime_error("Key not found in dictionary: " + std::string(key));
}

const BencodeValue& BencodeValue::operator[](size_t index) const {
    const List* list = std::get_if<List>(&value_);
    if (!list) throw std::runtime_error("BencodeValue is not a list");
    if (index >= list->size()) throw std::runtime_error("Index out of bounds");
    return (*list)[index];
}

BencodeValue& BencodeValue::operator[](size_t index) {
    return const_cast<BencodeValue&>(std::as_const(*this)[index]);
}

void BencodeValue::push_back(BencodeValue&& value) {
    List* list = std::get_if<List>(&value_);
    if (!list) throw std::runtime_error("BencodeValue is not a list");
    list->push_back(std::move(value));
}

size_t BencodeValue::size() const {
    switch (kind()) {
    case Kind::String: return std::get<std::string>(value_).size();
    case Kind::List: return std::get<List>(value_).size();
    case Kind::Dictionary: return std::get<Dictionary>(value_).size();
    case Kind::Integer: break;
    }
    throw std::runtime_error("Size not applicable to this type");
}

void encode_bencode_string(Bytes& out, std::string_view bytes) {
    append_decimal(out, static_cast<int64_t>(bytes.size()));
    out.push_back(':');
    append(out, bytes);
}

void BencodeValue::encode_to(Bytes& out) const {
    switch (kind()) {
    case Kind::Integer:
        out.push_back('i');
        append_decimal(out, std::get<int64_t>(value_));  // to_chars writes -2^63 exactly
        out.push_back('e');
        return;
    case Kind::String: encode_bencode_string(out, std::get<std::string>(value_)); return;
    case Kind::List:
        out.push_back('l');
        for (const BencodeValue& element : std::get<List>(value_)) element.encode_to(out);
        out.push_back('e');
        return;
    case Kind::Dictionary:
        out.push_back('d');
        for (const Entry& entry : std::get<Dictionary>(value_)) {
            encode_bencode_string(out, entry.key);
            entry.value.encode_to(out);
        }
        out.push_back('e');
        return;
    }
}

Bytes BencodeValue::encode() const {
    Bytes out;
    encode_to(out);
    return out;
}

// Strict reader of one value over a cursor and an end; every fault throws the
// same error, so a caller learns nothing an attacker could steer by.
class BencodeDecoder {
    using List = BencodeValue::List;
    using Dictionary = BencodeValue::Dictionary;
    using Entry = BencodeValue::Entry;

public:
    static constexpr int kMaxDepth = 100;

    BencodeDecoder(const uint8_t* begin, const uint8_t* end) : cur_(begin), end_(end) {}

    BencodeValue decode_document() {
        if (cur_ == nullptr || cur_ == end_) fail();
        BencodeValue value = decode_value(0);
        if (cur_ != end_) fail();
        return value;
    }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("Invalid bencode data"); }

    static bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

    BencodeValue decode_value(int depth) {
        if (depth > kMaxDepth || cur_ == end_) fail();
        const uint8_t c = *cur_;
        if (is_digit(c)) return BencodeValue(decode_string());
        switch (c) {
        case 'i': return BencodeValue(decode_integer());
        case 'l': return decode_list(depth);
        case 'd': return decode_dictionary(depth);
        default: fail();
        }
    }

    std::string decode_string() {
        const size_t available = static_cast<size_t>(end_ - cur_);
        size_t length = 0;
        while (cur_ != end_ && is_digit(*cur_)) {
            length = length * 10 + (*cur_ - '0');
            // Bounded by the input left, which also keeps the sum from overflowing.
            if (length > available) fail();
            ++cur_;
        }
        if (cur_ == end_ || *cur_ != ':') fail();
        ++cur_;
        if (static_cast<size_t>(end_ - cur_) < length) fail();
        std::string bytes(reinterpret_cast<const char*>(cur_), length);
        cur_ += length;
        return bytes;
    }

    int64_t decode_integer() {
        ++cur_;  // 'i'
        const bool negative = cur_ != end_ && *cur_ == '-';
        if (negative) ++cur_;
        if (cur_ == end_ || !is_digit(*cur_)) fail();
        if (*cur_ == '0') {
            ++cur_;
            if (negative || cur_ == end_ || *cur_ != 'e') fail();
            ++cur_;
            return 0;
        }
        // Accumulate the magnitude; 2^63 is allowed only with a minus sign.
        constexpr uint64_t kLimit = uint64_t{1} << 63;
        uint64_t magnitude = 0;
        while (cur_ != end_ && is_digit(*cur_)) {
            const uint64_t digit = *cur_ - '0';
            if (magnitude > (kLimit - digit) / 10) fail();
            magnitude = magnitude * 10 + digit;
            ++cur_;
        }
        if (cur_ == end_ || *cur_ != 'e') fail();
        ++cur_;
        if (!negative && magnitude == kLimit) fail();
        return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }

    BencodeValue decode_list(int depth) {
        ++cur_;  // 'l'
        List list;
        while (true) {
            if (cur_ == end_) fail();
            if (*cur_ == 'e') break;
            list.push_back(decode_value(depth + 1));
        }
        ++cur_;
        return BencodeValue(std::move(list));
    }

    BencodeValue decode_dictionary(int depth) {
        ++cur_;  // 'd'
        Dictionary entries;
        while (true) {
            if (cur_ == end_) fail();
            if (*cur_ == 'e') break;
            if (!is_digit(*cur_)) fail();
            std::string key = decode_string();
            entries.push_back(Entry{std::move(key), decode_value(depth + 1)});
        }
        ++cur_;
        auto less = [](const Entry& a, const Entry& b) { return key_less(a.key, b.key); };
        // Senders normally sort already; only sort when they did not.
        auto strictly_sorted = [&] {
            for (size_t i = 1; i < entries.size(); ++i) {
                if (!less(entries[i - 1], entries[i])) return false;
            }
            return true;
        };
        if (!strictly_sorted()) {
            std::stable_sort(entries.begin(), entries.end(), less);
            for (size_t i = 1; i < entries.size(); ++i) {
                if (entries[i - 1].key == entries[i].key) fail();
            }
        }
        return BencodeValue(std::move(entries));
    }

    const uint8_t* cur_;
    const uint8_t* end_;
};

BencodeValue BencodeValue::decode(const uint8_t* data, size_t size) {
    if (data == nullptr) return BencodeDecoder(nullptr, nullptr).decode_document();
    return BencodeDecoder(data, data + size).decode_document();
}

BencodeValue BencodeValue::decode(ByteView bytes) { return decode(bytes.data(), bytes.size()); }

}  // namespace libkvel
