#include "libkvel/node/node_identity.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/secure_memory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace libkvel {
namespace {

constexpr const char* kCategory = "node";
constexpr uint64_t kKeySize = 32;
// Bad copies beyond this many are not kept apart; the fresh key is then not written.
constexpr int kBadCopies = 1000;

void generate(NodeIdentity& identity) {
    KeyPair::generate(identity.key_pair);
    identity.peer_id = PeerId::from_public_key(ByteView(identity.key_pair.public_key, 32));
}

bool nothing_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A malformed key file may still be the only copy of what the user had, so it
// is renamed to a name nothing holds, never overwritten.
bool move_aside(const std::string& path) {
    std::string target = path + ".bad";
    for (int n = 1; n <= kBadCopies && !nothing_at(target); ++n) target = path + ".bad." + std::to_string(n);
    if (!nothing_at(target) || !rename_file(path.c_str(), target.c_str())) return false;
    KVEL_WARN(kCategory, "Moved the malformed identity key to " << target);
    return true;
}

enum class ReadOutcome { Key, Malformed, Unreadable };

ReadOutcome read_key(const std::string& path, uint8_t key[32]) {
    const int64_t size = get_file_size(path.c_str());
    uint64_t count = 0;
    uint8_t* data = read_binary_file(path.c_str(), &count);
    if (data == nullptr) return ReadOutcome::Unreadable;
    ReadOutcome outcome = ReadOutcome::Malformed;
    // A short read is a failing disk or a file changing under us, not a
    // malformed key: it must not send the key aside.
    if (size < 0 || count != static_cast<uint64_t>(size)) {
        outcome = ReadOutcome::Unreadable;
    } else if (count == kKeySize) {
        std::memcpy(key, data, kKeySize);
        outcome = ReadOutcome::Key;
    }
    secure_zero(data, count);
    free_file_data(data);
    return outcome;
}

}  // namespace

LoadedIdentity load_identity(const std::string& data_dir) {
    LoadedIdentity loaded;
    if (data_dir.empty()) {
        generate(loaded.identity);
        loaded.usable = true;
        return loaded;
    }
    loaded.path = combine_paths(data_dir, kIdentityFileName);
    const char* path = loaded.path.c_str();
    bool may_write = true;
    if (file_exists(path)) {
        KeyPair& pair = loaded.identity.key_pair;
        switch (read_key(loaded.path, pair.private_key)) {
            case ReadOutcome::Key:
                KeyPair::derive_public(pair.private_key, pair.public_key);
                pair.present = true;
                loaded.identity.peer_id = PeerId::from_public_key(ByteView(pair.public_key, 32));
                loaded.usable = true;
                return loaded;
            case ReadOutcome::Unreadable:
                secure_zero(pair.private_key, sizeof pair.private_key);
                KVEL_ERROR(kCategory, "Cannot read the identity key at " << loaded.path
                                                                           << "; it is left as it is and the node "
                                                                              "will not start");
                return loaded;
            case ReadOutcome::Malformed:
                KVEL_WARN(kCategory, "Ignoring malformed identity key at " << loaded.path);
                may_write = move_aside(loaded.path);
                break;
        }
    }
    generate(loaded.identity);
    loaded.usable = true;
    if (!may_write || !create_private_directories(data_dir.c_str()) ||
        !write_private_file(path, loaded.identity.key_pair.private_key, kKeySize)) {
        KVEL_WARN(kCategory, "Failed to persist identity key to " << loaded.path);
    }
    return loaded;
}

}  // namespace libkvel
