#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace tolvenbridge {

// Why an operation of the engine failed. The values are fixed: they travel
// into user-visible notices through error_name.
enum class ErrorCode : uint8_t {
    Truncated = 0,           // the input ended before a field
    Malformed = 1,           // a field's value is out of range
    UnsupportedVersion = 2,
    UnknownKind = 3,
    Unsupported = 4,
    InvalidArgument = 5,     // the operation refuses an argument
    Unavailable = 6,         // a needed peer or resource is missing
    Cancelled = 7,           // ended on request; not shown as a failure
    Internal = 8,            // a platform or codec call failed
};

// The text of a code ("internal error"), or "unknown error" for a value
// outside the enumeration. Static text; never fails.
const char* error_name(ErrorCode code);

// A value or an error code. Callers test ok() before value() or error():
// asking a failure for its value (or a success for its error) is a caller's
// error. A Result owns its value.
template <typename T>
class Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, ErrorCode>, "a Result cannot hold an ErrorCode as its value");
    static_assert(!std::is_reference_v<T>, "a Result holds values, not references");

public:
    // A success; anything a T can be made from will do, so that
    // `return "text";` works for a Result<std::string>.
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                 !std::is_same_v<std::remove_cvref_t<U>, ErrorCode>)
    Result(U&& value) : tag_(kValue) {
        new (&value_) T(std::forward<U>(value));
    }
    Result(ErrorCode code) : error_(code), tag_(kError) {}

    Result(const Result& other) : tag_(other.tag_) {
        if (ok()) {
            new (&value_) T(other.value_);
        } else {
            error_ = other.error_;
        }
    }
    Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : tag_(other.tag_) {
        if (ok()) {
            new (&value_) T(std::move(other.value_));
        } else {
            error_ = other.error_;
        }
    }
    Result& operator=(const Result& other) {
        if (this != &other) assign(other);
        return *this;
    }
    Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                               std::is_nothrow_move_assignable_v<T>) {
        if (this != &other) assign(std::move(other));
        return *this;
    }
    ~Result() { reset(); }

    bool ok() const { return tag_ == kValue; }
    explicit operator bool() const { return ok(); }
    ErrorCode error() const { return error_; }

    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }

private:
    static constexpr uint8_t kValue = 0;
    static constexpr uint8_t kError = 1;

    template <typename Other>
    void assign(Other&& other) {
        if (ok() && other.ok()) {
            value_ = std::forward<Other>(other).value_;
            return;
        }
        reset();
        if (other.ok()) {
            new (&value_) T(std::forward<Other>(other).value_);
        } else {
            error_ = other.error_;
        }
        tag_ = other.tag_;
    }
    void reset() {
        if (ok()) value_.~T();
        tag_ = kError;
    }

    union {
        T value_;
        ErrorCode error_;
    };
    uint8_t tag_;
};

// The outcome of an operation without a value: two bytes, a failure flag
// (1 = failed) and the code, which means something only when the flag is set.
template <>
class Result<void> {
public:
    Result() = default;
    Result(ErrorCode code) : failed_(1), error_(code) {}

    bool ok() const { return failed_ == 0; }
    explicit operator bool() const { return ok(); }
    ErrorCode error() const { return error_; }

private:
    uint8_t failed_ = 0;
    ErrorCode error_ = ErrorCode::Truncated;
};

static_assert(sizeof(Result<void>) == 2);

}  // namespace tolvenbridge
