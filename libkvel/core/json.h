#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace libkvel {

// Thrown on misuse of a value (wrong kind) and, with the prefix
// "JSON parse error: ", by Json::parse on malformed text.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An in-memory JSON value. Strings, arrays and objects live behind one owned
// pointer, so a value is 16 bytes and a move never copies content. A value
// owns its whole tree; copies are deep. Not thread-safe: even operator[] on
// an existing key may rebuild an object's index, so it counts as a change.
class Json {
public:
    enum class Kind : uint8_t {
        Null = 0,
        Bool = 1,
        Int64 = 2,
        UInt64 = 3,
        Double = 4,
        String = 5,
        Array = 6,
        Object = 7,
        Invalid = 8,  // only from Json::parse without exceptions
    };

    class Object;
    struct Member;
    using Array = std::vector<Json>;

    Json() noexcept : kind_(Kind::Null) { payload_.u = 0; }
    Json(bool value) noexcept : kind_(Kind::Bool) { payload_.b = value; }
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Json(T value) noexcept : kind_(Kind::Int64) {
        payload_.i = value;
    }
    // Unsigned types stay UInt64 whatever their magnitude.
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Json(T value) noexcept : kind_(Kind::UInt64) {
        payload_.u = value;
    }
    Json(double value) noexcept : kind_(Kind::Double) { payload_.d = value; }
    Json(const std::string& value);
    Json(std::string&& value);
    Json(std::string_view value);
    Json(const char* value);

    static Json array();
    static Json object();

    Json(const Json& other);
    Json(Json&& other) noexcept : kind_(other.kind_), payload_(other.payload_) {
        other.kind_ = Kind::Null;
        other.payload_.u = 0;
    }
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept;
    ~Json() { release(); }

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_integer() const noexcept { return kind_ == Kind::Int64 || kind_ == Kind::UInt64; }
    bool is_double() const noexcept { return kind_ == Kind::Double; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }
    bool is_invalid() const noexcept { return kind_ == Kind::Invalid; }

    // Typed reads; each throws JsonError when the kind does not fit. Integers
    // of both kinds read alike (their 64 bits reinterpreted); a double is
    // truncated toward zero and saturates at the target's range, NaN giving 0.
    bool as_bool() const;
    int64_t as_int64() const;
    uint64_t as_uint64() const;
    const std::string& as_string() const;
    std::string& as_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // A Null value first becomes an empty object; a missing key is appended
    // with a Null value. The reference stays valid until the object changes.
    Json& operator[](const std::string& key);
    Json& operator[](const char* key);
    // Never inserts: throws "Json: key not found: <key>" when absent.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](const char* key) const;

    // A Null value first becomes an empty array.
    void push_back(const Json& value);
    void push_back(Json&& value);

    // 0 for Null and Invalid, the element or member count of a container,
    // 1 for any other kind (a string counts once, not by its length).
    size_t size() const noexcept;
    // Walks a value by position below size(): an array's element, an
    // object's member value in stored order, or the value itself at 0.
    // Throws JsonError beyond size().
    const Json& at(size_t position) const;
    Json& at(size_t position);

    // Compact text for an indent below 0, else one element or member per line
    // indented by `indent` spaces per level. Never fails; no final line feed.
    std::string dump(int indent = -1) const;
    // RFC 8259 text; a leading UTF-8 byte-order mark is skipped. With
    // `throw_on_error`, malformed text throws JsonError ("JSON parse error: "
    // and the reason); without, it returns a value of kind Invalid.
    // Allocation failure propagates as std::bad_alloc when exceptions are asked for.
    static Json parse(std::string_view text, bool throw_on_error = true);

private:
    friend class JsonParser;

    static constexpr int kShallowLevels = 32;

    void release() noexcept;
    void release_at(int depth) noexcept;
    void release_deep() noexcept;
    Json& member_or_insert(std::string_view key);
    const Json& member_or_throw(std::string_view key) const;
    void write(std::string& out, int indent) const;

    Kind kind_;
    union Payload {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
        std::string* s;
        Array* a;
        Object* o;
    } payload_;
};

struct Json::Member {
    std::string key;
    Json value;
};

// The members of an object in insertion order, with an open-addressing index
// (FNV-1a, linear probing) that exists only once there are more than 16.
class Json::Object {
public:
    // The value of `key`, appending (key, Null) when absent.
    Json& get_or_insert(std::string_view key);
    Json& get_or_insert(std::string&& key);
    // The value of `key`, or nullptr; never inserts or resizes.
    Json* find(std::string_view key) noexcept;
    const Json* find(std::string_view key) const noexcept;

    const std::vector<Member>& members() const noexcept { return members_; }
    size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    // Slot count of the index; 0 while the object has none.
    size_t index_slots() const noexcept { return index_.size(); }

private:
    friend class Json;

    template <class Key>
    Json& lookup_or_insert(Key&& key);
    size_t find_position(std::string_view key) const noexcept;
    void rebuild_index();

    std::vector<Member> members_;
    // 0 is a free slot; otherwise the 1-based position in members_.
    std::vector<uint32_t> index_;
};

// Appends the text of one double: "null" when not finite, else the shortest
// form that reads back as the same double, always with a '.' or an exponent.
void write_json_number(std::string& out, double value);
// Appends `bytes` as a quoted JSON string, escaping by byte (no UTF-8 check).
void write_json_string(std::string& out, std::string_view bytes);

}  // namespace libkvel
