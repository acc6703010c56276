#include "engine/src/call/file_name.h"

#include <string_view>

namespace tolvenbridge {
namespace {

bool is_replaced(unsigned char c) {
    switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '/': case '\\':
        return true;
    default:
        // A NUL would cut the path short where it is opened, and a newline or
        // an escape byte has no place in a name shown or logged.
        return c < 0x20 || c == 0x7f;
    }
}

void strip_trailing_dots_and_spaces(std::string& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
}

bool is_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// The longest prefix of text of at most limit bytes that does not split a
// UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

std::string clean_file_name(std::string name) {
    for (char& c : name) {
        if (is_replaced(static_cast<unsigned char>(c))) c = '_';
    }
    strip_trailing_dots_and_spaces(name);
    if (name.empty()) return "file";
    if (is_device_name(name)) name.insert(name.begin(), '_');
    if (name.size() > kMaxStoredName) {
        // A name the member's system stored may still be too long here once
        // prefixed; cut rather than fail to place it on every member.
        const size_t dot = name.rfind('.');
        std::string_view extension;
        if (dot != std::string::npos && name.size() - dot <= kMaxKeptExtension) {
            extension = std::string_view(name).substr(dot);
        }
        const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
        const auto cut_to = [&](size_t room) {
            std::string cut(utf8_prefix(stem, room));
            cut += extension;
            strip_trailing_dots_and_spaces(cut);
            return cut;
        };
        const size_t room = kMaxStoredName - extension.size();
        std::string cut = cut_to(room);
        if (cut.empty()) return "file";
        // Spaces cut free at the end can leave a bare device name, and its
        // mark must fit within the limit too.
        if (is_device_name(cut)) cut = "_" + cut_to(room - 1);
        name = std::move(cut);
    }
    return name;
}

}  // namespace tolvenbridge
