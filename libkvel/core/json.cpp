#include "libkvel/core/json.h"

#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace libkvel {

namespace {

constexpr size_t kLinearMembers = 16;
constexpr size_t kMinSlots = 32;

uint64_t fnv1a(std::string_view key) noexcept {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Casting an out-of-range double to an integer is undefined, so saturate.
template <class Int>
Int truncate_double(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
    // max() + 1 is a power of two, so the bound is exact as a double.
    constexpr double above = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
    if (value <= lowest) return std::numeric_limits<Int>::min();
    if (value >= above) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace

Json::Json(const std::string& value) : kind_(Kind::String) { payload_.s = new std::string(value); }
Json::Json(std::string&& value) : kind_(Kind::String) { payload_.s = new std::string(std::move(value)); }
Json::Json(std::string_view value) : kind_(Kind::String) { payload_.s = new std::string(value); }
Json::Json(const char* value) : kind_(Kind::String) { payload_.s = new std::string(value); }

Json Json::array() {
    Json value;
    value.payload_.a = new Array();
    value.kind_ = Kind::Array;
    return value;
}

Json Json::object() {
    Json value;
    value.payload_.o = new Object();
    value.kind_ = Kind::Object;
    return value;
}

Json::Json(const Json& other) : kind_(other.kind_), payload_(other.payload_) {
    switch (kind_) {
    case Kind::String: payload_.s = new std::string(*other.payload_.s); break;
    case Kind::Array: payload_.a = new Array(*other.payload_.a); break;
    case Kind::Object: payload_.o = new Object(*other.payload_.o); break;
    default: break;
    }
}

Json& Json::operator=(const Json& other) {
    if (this != &other) {
        Json copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Json& Json::operator=(Json&& other) noexcept {
    if (this != &other) {
        // Take the payload first: `other` may live inside what we release.
        Kind kind = other.kind_;
        Payload payload = other.payload_;
        other.kind_ = Kind::Null;
        other.payload_.u = 0;
        release();
        kind_ = kind;
        payload_ = payload;
    }
    return *this;
}

void Json::release() noexcept { release_at(0); }

// Children are released before their container is freed, so that the
// recursion is ours and bounded: deeper than kShallowLevels the rest of the
// tree goes to release_deep, which needs no stack per level.
void Json::release_at(int depth) noexcept {
    switch (kind_) {
    case Kind::String: delete payload_.s; break;
    case Kind::Array:
        if (depth >= kShallowLevels) return release_deep();
        for (Json& element : *payload_.a) element.release_at(depth + 1);
        delete payload_.a;
        break;
    case Kind::Object:
        if (depth >= kShallowLevels) return release_deep();
        for (Member& member : payload_.o->members_) member.value.release_at(depth + 1);
        delete payload_.o;
        break;
    default: break;
    }
    kind_ = Kind::Null;
    payload_.u = 0;
}

void Json::release_deep() noexcept {
    auto nested = [](const Json& value) {
        return (value.kind_ == Kind::Array && !value.payload_.a->empty()) ||
               (value.kind_ == Kind::Object && !value.payload_.o->empty());
    };
    try {
        // Each node taken off the list hands its nested containers to the list
        // and is then freed with only flat children left.
        std::vector<Json> pending;
        pending.push_back(std::move(*this));
        while (!pending.empty()) {
            Json node = std::move(pending.back());
            pending.pop_back();
            if (node.kind_ == Kind::Array) {
                for (Json& element : *node.payload_.a) {
                    if (nested(element)) pending.push_back(std::move(element));
                }
            } else {
                for (Member& member : node.payload_.o->members_) {
                    if (nested(member.value)) pending.push_back(std::move(member.value));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the list: free the rest by plain recursion.
        release_at(std::numeric_limits<int>::min());
    }
}

bool Json::as_bool() const {
    switch (kind_) {
    case Kind::Bool: return payload_.b;
    case Kind::Int64:
    case Kind::UInt64: return payload_.u != 0;
    case Kind::Double: return payload_.d != 0.0;  // NaN compares unequal, so true
    default: throw JsonError("Json: value is not convertible to bool");
    }
}

int64_t Json::as_int64() const {
    switch (kind_) {
    case Kind::Bool: return payload_.b ? 1 : 0;
    case Kind::Int64:
    case Kind::UInt64: return static_cast<int64_t>(payload_.u);
    case Kind::Double: return truncate_double<int64_t>(payload_.d);
    default: throw JsonError("Json: value is not a number");
    }
}

uint64_t Json::as_uint64() const {
    switch (kind_) {
    case Kind::Bool: return payload_.b ? 1 : 0;
    case Kind::Int64:
    case Kind::UInt64: return payload_.u;
    case Kind::Double: return truncate_double<uint64_t>(payload_.d);
    default: throw JsonError("Json: value is not a number");
    }
}

const std::string& Json::as_string() const {
    if (kind_ != Kind::String) throw JsonError("Json: value is not a string");
    return *payload_.s;
}

std::string& Json::as_string() { return const_cast<std::string&>(std::as_const(*this).as_string()); }

const Json::Array& Json::as_array() const {
    if (kind_ != Kind::Array) throw JsonError("Json: value is not an array");
    return *payload_.a;
}

Json::Array& Json::as_array() { return const_cast<Array&>(std::as_const(*this).as_array()); }

const Json::Object& Json::as_object() const {
    if (kind_ != Kind::Object) throw JsonError("Json: value is not an object");
    return *payload_.o;
}

Json::Object& Json::as_object() { return const_cast<Object&>(std::as_const(*this).as_object()); }

Json& Json::member_or_insert(std::string_view key) {
    if (kind_ == Kind::Null) *this = object();
    if (kind_ != Kind::Object) throw JsonError("Json: operator[](key) on a non-object value");
    return payload_.o->get_or_insert(key);
}

const Json& Json::member_or_throw(std::string_view key) const {
    if (kind_ != Kind::Object) throw JsonError("Json: operator[](key) on a non-object value");
    const Json* found = payload_.o->find(key);
    if (!found) throw JsonError("Json: key not found: " + std::string(key));
    return *found;
}

Json& Json::operator[](const std::string& key) { return member_or_insert(key); }
Json& Json::operator[](const char* key) { return member_or_insert(key); }
const Json& Json::operator[](const std::string& key) const { return member_or_throw(key); }
const Json& Json::operator[](const char* key) const { return member_or_throw(key); }

void Json::push_back(const Json& value) {
    // Copy first: `value` may be this very value or lie inside it.
    push_back(Json(value));
}

void Json::push_back(Json&& value) {
    if (kind_ == Kind::Null) *this = array();
    if (kind_ != Kind::Array) throw JsonError("Json: push_back on a non-array value");
    payload_.a->push_back(std::move(value));
}

size_t Json::size() const noexcept {
    switch (kind_) {
    case Kind::Null:
    case Kind::Invalid: return 0;
    case Kind::Array: return payload_.a->size();
    case Kind::Object: return payload_.o->size();
    default: return 1;
    }
}

const Json& Json::at(size_t position) const {
    if (position >= size()) throw JsonError("Json: position out of range");
    switch (kind_) {
    case Kind::Array: return (*payload_.a)[position];
    case Kind::Object: return payload_.o->members_[position].value;
    default: return *this;
    }
}

Json& Json::at(size_t position) {
    return const_cast<Json&>(std::as_const(*this).at(position));
}

size_t Json::Object::find_position(std::string_view key) const noexcept {
    const size_t count = members_.size();
    if (index_.empty()) {
        for (size_t i = 0; i < count; ++i) {
            if (members_[i].key == key) return i;
        }
        return count;
    }
    const size_t mask = index_.size() - 1;
    for (size_t slot = fnv1a(key) & mask;; slot = (slot + 1) & mask) {
        uint32_t entry = index_[slot];
        if (entry == 0) return count;
        if (members_[entry - 1].key == key) return entry - 1;
    }
}

Json* Json::Object::find(std::string_view key) noexcept {
    size_t pos = find_position(key);
    return pos < members_.size() ? &members_[pos].value : nullptr;
}

const Json* Json::Object::find(std::string_view key) const noexcept {
    size_t pos = find_position(key);
    return pos < members_.size() ? &members_[pos].value : nullptr;
}

void Json::Object::rebuild_index() {
    const size_t needed = 2 * members_.size() + 2;
    size_t slots = kMinSlots;
    while (slots < needed) slots *= 2;
    std::vector<uint32_t> index(slots, 0);
    const size_t mask = slots - 1;
    for (size_t i = 0; i < members_.size(); ++i) {
        size_t slot = fnv1a(members_[i].key) & mask;
        while (index[slot] != 0) slot = (slot + 1) & mask;
        index[slot] = static_cast<uint32_t>(i + 1);
    }
    index_ = std::move(index);
}

template <class Key>
Json& Json::Object::lookup_or_insert(Key&& key) {
    if (index_.empty()) {
        for (Member& member : members_) {
            if (member.key == key) return member.value;
        }
        members_.push_back(Member{std::string(std::forward<Key>(key)), Json()});
        if (members_.size() > kLinearMembers) rebuild_index();
        return members_.back().value;
    }
    if (index_.size() < 2 * members_.size() + 2) rebuild_index();
    const size_t mask = index_.size() - 1;
    size_t slot = fnv1a(key) & mask;
    while (index_[slot] != 0) {
        Member& member = members_[index_[slot] - 1];
        if (member.key == key) return member.value;
        slot = (slot + 1) & mask;
    }
    members_.push_back(Member{std::string(std::forward<Key>(key)), Json()});
    index_[slot] = static_cast<uint32_t>(members_.size());
    return members_.back().value;
}

Json& Json::Object::get_or_insert(std::string_view key) { return lookup_or_insert(key); }
Json& Json::Object::get_or_insert(std::string&& key) { return lookup_or_insert(std::move(key)); }

}  // namespace libkvel
