#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libkvel/transfer/transfer_message.h"

// Screening of a peer's offer before anything is made for it. The manifest
// is the peer's claim; these tests hold without the network, the disk or the
// service's tables.
namespace libkvel::transfer {

// A manifest path that may be joined under the receiver's destination: not
// empty, no NUL byte, not starting with '/' or '\', no ':' as its second
// character, and split at every '/' and '\' no empty part and no part that is
// exactly "." or "..".
bool is_safe_manifest_path(std::string_view path);

// destination joined with path (combine_paths), or empty when path holds a
// NUL byte or the joined path, taken apart lexically, does not lie strictly
// inside destination. The last guard before a peer's path reaches the disk,
// kept apart from is_safe_manifest_path so that neither trusts the other.
// Purely textual: links on the disk are the placing's concern, which
// resolves every path below the destination without following any.
std::optional<std::string> join_inside(const std::string& destination, std::string_view path);

// Whether path, taken apart lexically, is folder or lies inside it. Both
// absolute, or both relative to the same folder.
bool lies_within(std::string_view path, std::string_view folder);

enum class OfferProblem {
    UnsafePath,    // a directory offer's manifest path fails is_safe_manifest_path
    NotOneFile,    // a single-file offer with another file count than 1
    SizeMismatch,  // the sizes do not sum exactly to total_size, or overflow
};

struct OfferRefusal {
    OfferProblem problem;
    size_t entry = 0;  // the first unsafe path's position, for UnsafePath
};

// The first reason to refuse the offer (answer no), or empty when its manifest
// may be shown to the user. A single file's path is not tested: it is never
// joined to build a path. A directory offer may hold no file.
std::optional<OfferRefusal> check_manifest(const OfferMessage& offer);

}  // namespace libkvel::transfer
