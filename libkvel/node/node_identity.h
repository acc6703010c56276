#pragma once

// The node's long-term identity and the file that keeps it across runs.

#include "libkvel/security/security.h"

#include <string>

namespace libkvel {

// "identity.key" in the node's data folder: exactly the 32 bytes of the
// X25519 private key, nothing else.
inline constexpr const char* kIdentityFileName = "identity.key";

struct LoadedIdentity {
    NodeIdentity identity;
    // False only when the file exists but could not be read: the identity is
    // then all zero and the node must not start (a node that replaced it would
    // lose the user's id for good over what may be a passing fault).
    bool usable = false;
    std::string path;  // empty without a data folder
};

// With an empty `data_dir`, a fresh identity kept in memory only. Otherwise
// the key in the folder's "identity.key"; a file of another size is moved
// aside ("identity.key.bad", then ".bad.1", ...) and, like a missing one,
// replaced by a fresh key written owner-only. A key that cannot be written
// still gives a usable identity, which the next run will not know (WARN).
// Logs under "node".
LoadedIdentity load_identity(const std::string& data_dir);

}  // namespace libkvel
