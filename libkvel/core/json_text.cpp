// The text form of Json: the writer behind Json::dump and the reader behind
// Json::parse. Number text goes through std::to_chars / std::from_chars only,
// so it never depends on the process locale.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "libkvel/core/json.h"

namespace libkvel {

namespace {

// The pair for v starts at index 2v, so 42 sits at 84 and 85. write_unsigned relies on this order
// and on the fixed width of two.
constexpr char kDigitPairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Fills the buffer from its end, since division yields the lowest digits first, then appends the
// used tail. Twenty characters just hold the largest uint64_t, 18446744073709551615. For 12345 the
// loop stores 45, then 23, and leaves 1 for the last step.
void write_unsigned(std::string& out, uint64_t value) {
    char buf[20];
    char* p = buf + sizeof buf;
    while (value >= 100) {
        const char* pair = kDigitPairs + (value % 100) * 2;
        value /= 100;
        *--p = pair[1];
        *--p = pair[0];
    }
    // A value below 10 is written alone, as a pair would put a zero in front of it; 0 itself comes
    // out as one character.
    if (value >= 10) {
        const char* pair = kDigitPairs + value * 2;
        *--p = pair[1];
        *--p = pair[0];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    out.append(p, buf + sizeof buf);
}

void write_signed(std::string& out, int64_t value) {
    if (value < 0) {
        out.push_back('-');
        // Unsigned negation, so that -2^63 keeps its magnitude.
        write_unsigned(out, 0 - static_cast<uint64_t>(value));
    } else {
        write_unsigned(out, static_cast<uint64_t>(value));
    }
}

// The escape of each byte below 0x20 and of '"' and '\\'; 0 for bytes copied
// unchanged, 'u' for the \u00XX form.
constexpr auto kEscapes = [] {
    // parse_string reads this table too, to find where a plain run ends, so a changed entry
    // affects the reader as well as the writer.
    std::array<char, 256> table{};
    // The general form goes in first and the short escapes overwrite it below: a line feed ends as
    // 'n', while 0x01 stays 'u'.
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

// True when one of the eight bytes of `word` is below 0x20, '"' or '\\'.
inline bool has_special_byte(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    // XOR turns a matching byte into zero, so both searches become a test for a byte below 1.
    uint64_t quote = word ^ (ones * '"');
    uint64_t slash = word ^ (ones * '\\');
    // Subtracting the bound from a smaller byte borrows and sets its top bit: 0x1F - 0x20 gives
    // 0xFF, while a space gives 0x00. ~word drops bytes of 0x80 and above, whose top bit means
    // nothing here. A borrow may mark the next byte falsely, but only after a real hit, so the yes
    // or no is exact and the position is not.
    uint64_t found = ((word - ones * 0x20) | (quote - ones) | (slash - ones)) & ~word & highs;
    return found != 0;
}

// memcpy allows an unaligned address. The caller must have eight readable bytes at p. Byte order
// does not matter to has_special_byte, which asks whether a byte occurs and not where.
inline uint64_t load_word(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace

// Copies unescaped stretches in one piece: run marks the first byte not yet copied while p scans
// ahead. Bytes from 0x80 up pass through unchanged, and an empty view gives two quotation marks.
void write_json_string(std::string& out, std::string_view bytes) {
    out.push_back('"');
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    const char* run = p;
    while (p < end) {
        // The length test comes first, so that load_word stays inside the input. A word with a
        // special byte is walked one byte at a time until that byte is reached.
        if (end - p >= 8 && !has_special_byte(load_word(p))) {
            p += 8;
            continue;
        }
        char escape = kEscapes[static_cast<unsigned char>(*p)];
        if (escape == 0) {
            ++p;
            continue;
        }
        // The pending run must go out before the escape to keep the output in order.
        out.append(run, p);
        if (escape == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(*p);
            char text[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(text, sizeof text);
        } else {
            char text[2] = {'\\', escape};
            out.append(text, sizeof text);
        }
        run = ++p;
    }
    out.append(run, end);
    out.push_back('"');
}

// A finite double always gets a decimal point or an exponent, so parse_number reads it back as a
// double and not as an integer. Infinities and NaN have no JSON form and become null.
void write_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // signbit also sees the sign of negative zero, which value < 0 would miss; it is written as
    // -0.0.
    if (std::signbit(value)) out.push_back('-');
    const double magnitude = std::fabs(value);

    // Shortest round-trip digits, read off the scientific form "d[.ddd]e±XX".
    char sci[32];
    auto [sci_end, sci_ec] = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific);
    (void)sci_ec;  // 32 bytes always suffice for a double
    // The shortest form of a double has at most 17 significant digits.
    char digits[20];
    int n = 0;
    const char* p = sci;
    for (; p < sci_end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), sci_end, exp10);
    // The digits count as one integer, which moves the point by n - 1 places: 1.25e+02 has n = 3
    // and becomes 125 × 10^0.
    const int e = exp10 - (n - 1);  // value = digits × 10^e

    char text[48];
    char* t = text;
    // A lone digit stays plain from 0.001 to 90000.0, so 0.0001 becomes 1e-04 and 100000 becomes
    // 1e+05. Longer numbers stay plain with up to five zeros appended, or up to three between the
    // point and the digits: 0.00015 has n = 2 and e = -5, just within the limit.
    const bool fixed = n == 1 ? (e >= -3 && e <= 4) : (e >= -(n + 3) && e <= 5);
    if (fixed && e >= 0) {
        if (magnitude >= 9007199254740992.0) {
            // Above 2^53 the shortest digits padded with zeros may name another
            // integer than the double holds; write the exact one.
            t = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, 0).ptr;
        } else {
            t = std::copy(digits, digits + n, t);
            t = std::fill_n(t, e, '0');
        }
        *t++ = '.';
        *t++ = '0';
    } else if (fixed) {
        // The number of digits after the point. 12.5 has digits 125 and point = 1, so the point
        // falls among the digits; 0.05 has n = 1 and point = 2, so one zero is inserted.
        const int point = -e;
        if (point < n) {
            t = std::copy(digits, digits + n - point, t);
            *t++ = '.';
            t = std::copy(digits + n - point, digits + n, t);
        } else {
            *t++ = '0';
            *t++ = '.';
            t = std::fill_n(t, point - n, '0');
            t = std::copy(digits, digits + n, t);
        }
    } else {
        *t++ = digits[0];
        // A lone digit gets no point, since JSON demands a digit after one.
        if (n >= 2) {
            *t++ = '.';
            t = std::copy(digits + 1, digits + n, t);
        }
        *t++ = 'e';
        // The exponent of the first digit again: 15000000 has digits 15 and e = 6, which gives 7
        // and the text 1.5e+07.
        int shown = n - 1 + e;
        *t++ = shown < 0 ? '-' : '+';
        if (shown < 0) shown = -shown;
        if (shown < 10) *t++ = '0';
        t = std::to_chars(t, text + sizeof text, shown).ptr;
    }
    out.append(text, t);
}

namespace {

// In indented mode, a line feed and the indent of `depth`; nothing in compact mode.
void line_break(std::string& out, int indent, int depth) {
    // A negative indent means compact mode; zero still breaks lines, without spaces.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

}  // namespace

// The open containers live on an explicit stack, as in the reader: a tree
// built in code may nest far deeper than any text the reader accepts, and a
// small thread stack must still write it.
void Json::write(std::string& out, int indent) const {
    struct Open {
        const Json* container;
        size_t next;  // the element or member to write next
    };
    // Each round of the outer loop writes one value, and the inner loop then finds the next. The
    // stack holds pointers into the tree, innermost container last.
    std::vector<Open> open;
    const Json* value = this;
    for (;;) {
        switch (value->kind_) {
        case Kind::Null:
        case Kind::Invalid: out.append("null"); break;
        case Kind::Bool: out.append(value->payload_.b ? "true" : "false"); break;
        case Kind::Int64: write_signed(out, value->payload_.i); break;
        case Kind::UInt64: write_unsigned(out, value->payload_.u); break;
        case Kind::Double: write_json_number(out, value->payload_.d); break;
        case Kind::String: write_json_string(out, *value->payload_.s); break;
        case Kind::Array:
        case Kind::Object: {
            const bool is_array = value->kind_ == Kind::Array;
            // An empty container is finished at once and never enters the stack, so it stays on
            // one line in indented mode too.
            if (value->size() == 0) {
                out.append(is_array ? "[]" : "{}");
            } else {
                out.push_back(is_array ? '[' : '{');
                open.push_back({value, 0});
            }
            break;
        }
        }

        // Find the next value to write, closing every container that has none left.
        value = nullptr;
        while (value == nullptr) {
            // Reached after a root that is a scalar or empty, or once the outermost container has
            // been closed.
            if (open.empty()) return;
            Open& top = open.back();
            // Counts this container too, so its elements are indented by depth and its closing
            // bracket by depth - 1.
            const int depth = static_cast<int>(open.size());
            const bool is_array = top.container->kind_ == Kind::Array;
            if (top.next == top.container->size()) {
                // This ends the lifetime of top, which is why depth and is_array were read
                // beforehand.
                open.pop_back();
                line_break(out, indent, depth - 1);
                out.push_back(is_array ? ']' : '}');
                continue;
            }
            if (top.next != 0) out.push_back(',');
            line_break(out, indent, depth);
            if (is_array) {
                value = &(*top.container->payload_.a)[top.next];
            } else {
                const Member& member = top.container->payload_.o->members()[top.next];
                write_json_string(out, member.key);
                out.append(indent >= 0 ? ": " : ":");
                value = &member.value;
            }
            // Advance before the value is written: if it is a container, it is pushed on top, and
            // this one must resume at the following element.
            ++top.next;
        }
    }
}

std::string Json::dump(int indent) const {
    std::string out;
    write(out, indent);
    return out;
}

// Reads one document. Containers are kept on an explicit stack rather than
// the call stack, so the nesting limit costs the same on a small thread stack
// as on a large one.
class JsonParser {
public:
    // Counts the containers open around a value: parse_value reads a value inside 1000 of them and
    // fails at 1001.
    static constexpr size_t kMaxDepth = 1000;

    // Borrows the range, which must outlive the parser. No terminating zero is needed, since the
    // cursor is compared with end_.
    JsonParser(const char* begin, const char* end) : cur_(begin), end_(end) {}

    // Accepts exactly one value, with whitespace around it. The check for leftovers also rejects
    // 01, because parse_number stops after a leading 0.
    Json parse_document() {
        skip_whitespace();
        if (cur_ == end_) fail("empty document");
        Json root;
        parse_value(root);
        skip_whitespace();
        if (cur_ != end_) fail("unexpected trailing characters");
        return root;
    }

private:
    [[noreturn]] static void fail(const char* reason) { throw JsonError(std::string("JSON parse error: ") + reason); }

    // A character below '0' wraps to a large unsigned value, '/' to 255, so one comparison covers
    // both ends.
    static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

    void skip_whitespace() {
        while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
    }

    bool next_is(char c) const { return cur_ != end_ && *cur_ == c; }

    // The length test keeps memcmp inside the input. What follows the word is not examined here;
    // in truex the x fails at the next step.
    bool literal_follows(const char* word, size_t length) const {
        return static_cast<size_t>(end_ - cur_) >= length && std::memcmp(cur_, word, length) == 0;
    }

    // Reads the value that starts at the cursor into `root`, with everything
    // nested in it. `open` holds the containers not yet closed, outermost
    // first; their elements are only ever appended to the innermost one, so
    // the pointers stay valid.
    void parse_value(Json& root) {
        std::vector<Json*> open;
        // Where the next value goes: the root, then a new array element or the value of a member.
        Json* slot = &root;
        for (;;) {
            if (open.size() > kMaxDepth) fail("maximum nesting depth exceeded");
            skip_whitespace();
            if (cur_ == end_) fail("unexpected end of input");
            switch (*cur_) {
            case '"':
                ++cur_;
                *slot = Json(std::string());
                parse_string(*slot->payload_.s);
                break;
            case '[':
                ++cur_;
                *slot = Json::array();
                skip_whitespace();
                // Test for an empty array before emplace_back, which would leave a null element in
                // it. There is no such test after a comma, so [1,] fails on the bracket.
                if (next_is(']')) {
                    ++cur_;
                    break;
                }
                // The array is not complete yet, so continue goes to its first element and
                // bypasses the closing loop below.
                open.push_back(slot);
                slot = &slot->payload_.a->emplace_back();
                continue;
            case '{':
                ++cur_;
                *slot = Json::object();
                skip_whitespace();
                // A closing brace is accepted here but not after a comma, where parse_key demands
                // a string.
                if (next_is('}')) {
                    ++cur_;
                    break;
                }
                open.push_back(slot);
                slot = &parse_key(*slot->payload_.o);
                continue;
            case 't':
            case 'f':
                if (literal_follows("true", 4)) {
                    cur_ += 4;
                    *slot = Json(true);
                } else if (literal_follows("false", 5)) {
                    cur_ += 5;
                    *slot = Json(false);
                } else {
                    fail("invalid literal");
                }
                break;
            case 'n':
                if (!literal_follows("null", 4)) fail("invalid literal");
                cur_ += 4;
                *slot = Json();
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': *slot = parse_number(); break;
            default: fail_unexpected(*cur_);
            }

            // The value is complete: close every container it completes and
            // find the slot of the next value.
            for (;;) {
                // With nothing open, the completed value was the root. In [[1]] the 1 leads to
                // three passes: two consume a bracket each, the third returns.
                if (open.empty()) return;
                Json& container = *open.back();
                skip_whitespace();
                if (container.kind_ == Json::Kind::Array) {
                    if (next_is(',')) {
                        ++cur_;
                        // Growth may move the elements of this array, but they are complete and
                        // none of them is on the stack.
                        slot = &container.payload_.a->emplace_back();
                        break;
                    }
                    if (!next_is(']')) fail("expected ',' or ']' in array");
                } else {
                    if (next_is(',')) {
                        ++cur_;
                        slot = &parse_key(*container.payload_.o);
                        break;
                    }
                    if (!next_is('}')) fail("expected ',' or '}' in object");
                }
                // Both kinds arrive with the cursor on the closing bracket. The popped container
                // is itself a completed value, so the loop goes on with its parent.
                ++cur_;
                open.pop_back();
            }
        }
    }

    // Never returns, so the default case above needs no break.
    [[noreturn]] static void fail_unexpected(char c) {
        std::string reason = "unexpected character '";
        reason.push_back(c);
        reason.push_back('\'');
        fail(reason.c_str());
    }

    // Reads `"key" :` and returns the member's value to read into. A key met
    // twice keeps its first position and takes the later value.
    Json& parse_key(Json::Object& object) {
        skip_whitespace();
        if (!next_is('"')) fail("expected string key in object");
        ++cur_;
        std::string key;
        parse_string(key);
        skip_whitespace();
        if (!next_is(':')) fail("expected ':' after object key");
        ++cur_;
        return object.get_or_insert(std::move(key));
    }

    // Checks the grammar while scanning, then picks the type: int64_t where it fits, uint64_t from
    // 2^63 to 2^64 - 1, otherwise double. A fraction or exponent forces a double, so 1.0 and 1e2
    // are not integers. The cursor must be on a minus sign or a digit.
    Json parse_number() {
        const char* start = cur_;
        const bool negative = *cur_ == '-';
        if (negative) ++cur_;
        if (cur_ == end_ || !is_digit(*cur_)) fail("invalid number");
        uint64_t magnitude = 0;
        bool too_long = false;
        if (*cur_ == '0') {
            ++cur_;
        } else {
            while (cur_ != end_ && is_digit(*cur_)) {
                const unsigned digit = static_cast<unsigned>(*cur_ - '0');
                if (!too_long) {
                    // Tests magnitude * 10 + digit against the maximum without overflowing. After
                    // 1844674407370955161 a digit of 5 still fits and a 6 does not.
                    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                        too_long = true;  // beyond 2^64 - 1: read as a double
                    } else {
                        magnitude = magnitude * 10 + digit;
                    }
                }
                // Digits are consumed even when too_long is set, since parse_double reads the
                // whole text again from start.
                ++cur_;
            }
        }
        bool fraction_or_exponent = false;
        if (next_is('.')) {
            ++cur_;
            if (cur_ == end_ || !is_digit(*cur_)) fail("invalid number: expected digits after '.'");
            while (cur_ != end_ && is_digit(*cur_)) ++cur_;
            fraction_or_exponent = true;
        }
        if (next_is('e') || next_is('E')) {
            ++cur_;
            if (next_is('+') || next_is('-')) ++cur_;
            if (cur_ == end_ || !is_digit(*cur_)) fail("invalid number: expected digits in exponent");
            while (cur_ != end_ && is_digit(*cur_)) ++cur_;
            fraction_or_exponent = true;
        }
        if (!fraction_or_exponent && !too_long) {
            constexpr uint64_t kInt64Limit = uint64_t{1} << 63;
            if (negative) {
                // The negative side reaches one further: magnitude 2^63 gives the lowest int64_t.
                // Anything beyond falls through to a double.
                if (magnitude <= kInt64Limit) return Json(static_cast<int64_t>(0 - magnitude));
            } else if (magnitude < kInt64Limit) {
                return Json(static_cast<int64_t>(magnitude));
            } else {
                return Json(magnitude);
            }
        }
        return Json(parse_double(start, cur_));
    }

    // `text` is a complete number of JSON's grammar, which from_chars accepts.
    static double parse_double(const char* text, const char* end) {
        double value = 0;
        auto [ptr, ec] = std::from_chars(text, end, value);
        (void)ptr;
        // An out-of-range result leaves value unset and does not tell the side, so the text
        // decides: 1e400 becomes infinity and 1e-400 zero.
        if (ec != std::errc::result_out_of_range) return value;
        const bool negative = *text == '-';
        // exceeds_one expects a digit first, so the sign is skipped here and restored on return;
        // -1e-400 gives negative zero.
        if (exceeds_one(text + negative, end)) {
            value = std::numeric_limits<double>::infinity();
        } else {
            value = 0.0;  // below the smallest subnormal
        }
        return negative ? -value : value;
    }

    // Whether a number out of a double's range is too large rather than too
    // small: its magnitude is at least 1 exactly when its leading nonzero digit
    // sits at a non-negative power of ten.
    static bool exceeds_one(const char* p, const char* end) {
        int64_t leading = 0;  // power of ten of the leading nonzero digit, before the exponent
        bool found = false;
        int64_t integer_digits = 0;
        while (p != end && is_digit(*p)) {
            if (found || *p != '0') {
                found = true;
                ++integer_digits;
            }
            ++p;
        }
        if (found) {
            // In 123 the leading digit stands at 10^2.
            leading = integer_digits - 1;
        } else {
            if (p == end || *p != '.') return false;  // the number is zero
            ++p;
            int64_t zeros = 0;
            while (p != end && *p == '0') {
                ++zeros;
                ++p;
            }
            if (p == end || !is_digit(*p)) return false;
            // In 0.001 two zeros follow the point, so the leading digit stands at 10^-3; with e400
            // the sum is 397, which is too large.
            leading = -zeros - 1;
        }
        while (p != end && *p != 'e' && *p != 'E') ++p;
        int64_t exponent = 0;
        if (p != end) {
            ++p;
            bool negative_exponent = false;
            // Reading here needs no end check, as parse_number has made sure that the exponent has
            // a digit.
            if (*p == '+' || *p == '-') negative_exponent = *p++ == '-';
            for (; p != end; ++p) {
                // Digits after the ninth significant one are dropped, so a long exponent cannot
                // overflow.
                if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
            }
            if (negative_exponent) exponent = -exponent;
        }
        return leading + exponent >= 0;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The length check covers all four reads, and the cursor moves only once all four digits are
    // valid.
    unsigned read_hex4() {
        if (end_ - cur_ < 4) fail("invalid \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(cur_[i]);
            if (digit < 0) fail("invalid hex digit in \\u escape");
            value = value * 16 + static_cast<unsigned>(digit);
        }
        cur_ += 4;
        return value;
    }

    // Picks the shortest UTF-8 form by range: 0x20AC takes three bytes, E2 82 AC. The code must be
    // at most 0x10FFFF and no surrogate, which read_code_point ensures.
    static void append_utf8(std::string& out, unsigned code) {
        char bytes[4];
        size_t n;
        if (code < 0x80) {
            bytes[0] = static_cast<char>(code);
            n = 1;
        } else if (code < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (code >> 6));
            bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
            n = 2;
        } else if (code < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (code >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (code >> 18));
            bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
            n = 4;
        }
        out.append(bytes, n);
    }

    // The raw length from the cursor to the closing quotation mark (or the
    // end), stepping over escapes: room to reserve at a string's first escape.
    size_t raw_length_to_close() const {
        const char* p = cur_;
        while (p < end_ && *p != '"') p += *p == '\\' ? 2 : 1;
        return static_cast<size_t>((p < end_ ? p : end_) - cur_);
    }

    // After the opening quotation mark; consumes the closing one.
    void parse_string(std::string& out) {
        // The first byte not yet copied, so a string without escapes is appended in one call.
        const char* run = cur_;
        bool reserved = false;
        for (;;) {
            while (end_ - cur_ >= 8 && !has_special_byte(load_word(cur_))) cur_ += 8;
            while (cur_ != end_ && kEscapes[static_cast<unsigned char>(*cur_)] == 0) ++cur_;
            // The scan stops at a quotation mark, a backslash, a control byte or the end; the end
            // must be ruled out before the byte is read.
            if (cur_ == end_) fail("unterminated string");
            const char c = *cur_;
            if (c == '"') {
                out.append(run, cur_);
                ++cur_;
                return;
            }
            if (c != '\\') fail("unescaped control character in string");
            out.append(run, cur_);
            ++cur_;
            if (cur_ == end_) fail("unterminated escape sequence");
            if (!reserved) {
                out.reserve(out.size() + raw_length_to_close());
                reserved = true;
            }
            // Step past the escape letter first, so that read_code_point starts on a hex digit.
            const char kind = *cur_++;
            switch (kind) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': append_utf8(out, read_code_point()); break;
            default: fail("invalid escape sequence");
            }
            // The next run starts after the whole escape, twelve characters long for a surrogate
            // pair.
            run = cur_;
        }
    }

    // After "\u".
    unsigned read_code_point() {
        unsigned code = read_hex4();
        // A low half may come only after a high one, and a high half needs a low one right behind
        // it; alone, neither names a character.
        if (code >= 0xDC00 && code <= 0xDFFF) fail("unexpected low surrogate");
        if (code < 0xD800 || code > 0xDBFF) return code;
        if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u') fail("invalid surrogate pair");
        cur_ += 2;
        unsigned low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("invalid low surrogate");
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        return 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00);
    }

    const char* cur_;
    const char* end_;
};

// Malformed text either throws JsonError or returns a value of Kind::Invalid, which differs from a
// parsed null although dump writes both as null. With throw_on_error set, std::bad_alloc reaches
// the caller too; otherwise it also ends as Invalid.
Json Json::parse(std::string_view text, bool throw_on_error) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // A UTF-8 byte order mark is skipped here because skip_whitespace does not cover it and
    // parse_value would reject it.
    if (text.size() >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
    if (throw_on_error) return JsonParser(begin, end).parse_document();
    try {
        return JsonParser(begin, end).parse_document();
    } catch (const JsonError&) {
    } catch (const std::bad_alloc&) {
    }
    // Both handlers fall through to here; the partly built tree was already destroyed while the
    // exception unwound.
    Json invalid;
    invalid.kind_ = Kind::Invalid;
    return invalid;
}

}  // namespace libkvel
