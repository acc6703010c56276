#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/result.h"
#include "engine/src/people/eddsa.h"
#include "engine/src/people/links.h"
#include "libkvel/core/bytes.h"

// A person's signing key, its file "person.key", and the hashing and
// comparison helpers the people service builds its topics, tags and proofs
// from. A group's key takes the same form while it signs.
namespace tolvenbridge {

// The seed is the only secret that is stored; the secret key is the seed
// followed by the public key. Every copy wipes its seed and secret key when
// it goes out of use.
struct PersonKey {
    EddsaSeed seed{};
    std::array<uint8_t, 64> secret_key{};
    EddsaPublicKey public_key{};

    PersonKey() = default;
    PersonKey(const PersonKey&) = default;
    PersonKey& operator=(const PersonKey&) = default;
    ~PersonKey();

    PersonId person_id() const { return PersonId{public_key}; }
};

PersonKey key_from_seed(const EddsaSeed& seed);
PersonKey new_person_key();
void wipe_key(PersonKey& key);
EddsaSignature sign_with_key(const PersonKey& key, libkvel::ByteView message);
bool check_signature(const EddsaPublicKey& public_key, libkvel::ByteView message, const EddsaSignature& signature);

// Keyed BLAKE2b with its own 32-byte output; a key beyond 64 bytes counts
// only with its first 64.
std::array<uint8_t, 32> keyed_hash(libkvel::ByteView key, libkvel::ByteView message);
std::array<uint8_t, 32> group_secret_proof(const Id32& group_id, const Secret16& secret);
// Different lengths are unequal at once; equal lengths are compared in time
// that does not depend on where they differ.
bool equal_bytes(libkvel::ByteView a, libkvel::ByteView b);
void append_u64_be(libkvel::Bytes& out, uint64_t value);

// The 89 bytes of person.key: a label line and the seed in hex.
std::string person_key_text(const PersonKey& key);
std::optional<PersonKey> read_person_key(std::string_view text);
// Unavailable when the file cannot be opened or read, Malformed when its
// text is not a key.
Result<PersonKey> read_person_key_file(const std::string& path);
// The key at path, or a new one written there when no file exists. A file
// that exists but cannot be read is Unavailable and is never written over;
// a malformed one is Malformed and left as it is.
Result<PersonKey> load_person_key(const std::string& path);
Result<void> write_person_key_file(const PersonKey& key, const std::string& path);
// Makes the missing folders above path (mode 0700), then writes the bytes
// through a synced temporary so that path holds the old file or the whole
// new one; the file ends 0600. Unavailable on any failure.
Result<void> write_file_atomically(const std::string& path, libkvel::ByteView bytes);

}  // namespace tolvenbridge
