#include "libkvel/transfer/offer_check.h"

#include <algorithm>
#include <vector>

#include "libkvel/core/file_util.h"

namespace libkvel::transfer {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The parts of a path after "." and ".." are resolved as text; ".." at the
// top is kept so that it can never look like being inside.
std::vector<std::string_view> lexical_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = begin;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view part = path.substr(begin, end - begin);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        begin = end + 1;
    }
    return parts;
}

}  // namespace

bool is_safe_manifest_path(std::string_view path) {
    if (path.empty() || is_separator(path.front())) return false;
    if (path.size() > 1 && path[1] == ':') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    size_t begin = 0;
    while (true) {
        size_t end = begin;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view part = path.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == path.size()) return true;
        begin = end + 1;
    }
}

std::optional<std::string> join_inside(const std::string& destination, std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string joined = combine_paths(destination, std::string(path));
    const std::vector<std::string_view> base = lexical_parts(destination);
    const std::vector<std::string_view> full = lexical_parts(joined);
    if (full.size() <= base.size()) return std::nullopt;
    for (size_t i = 0; i < base.size(); ++i) {
        if (full[i] != base[i]) return std::nullopt;
    }
    // ".." survives only at the front, so one right after the destination's
    // parts climbs out of it.
    if (full[base.size()] == "..") return std::nullopt;
    return joined;
}

bool lies_within(std::string_view path, std::string_view folder) {
    const std::vector<std::string_view> base = lexical_parts(folder);
    const std::vector<std::string_view> full = lexical_parts(path);
    if (full.size() < base.size()) return false;
    return std::equal(base.begin(), base.end(), full.begin());
}

std::optional<OfferRefusal> check_manifest(const OfferMessage& offer) {
    if (offer.is_directory) {
        for (size_t i = 0; i < offer.manifest.size(); ++i) {
            if (!is_safe_manifest_path(offer.manifest[i].path)) return OfferRefusal{OfferProblem::UnsafePath, i};
        }
    } else if (offer.manifest.size() != 1) {
        return OfferRefusal{OfferProblem::NotOneFile};
    }
    uint64_t sum = 0;
    for (const ManifestEntry& entry : offer.manifest) {
        if (__builtin_add_overflow(sum, entry.size, &sum)) return OfferRefusal{OfferProblem::SizeMismatch};
    }
    if (sum != offer.total_size) return OfferRefusal{OfferProblem::SizeMismatch};
    return std::nullopt;
}

}  // namespace libkvel::transfer
