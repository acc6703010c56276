#include "engine/src/people/person_key.h"

#include <cerrno>
#include <cstring>

#include "engine/src/core/blake2b.h"
#include "engine/src/people/file_text.h"
#include "libkvel/core/file_util.h"
#include "libkvel/crypto/random.h"
#include "libkvel/crypto/secure_memory.h"

namespace tolvenbridge {
namespace {

using libkvel::ByteView;

constexpr std::string_view kLabel = "tolvenbridge person key";
constexpr std::string_view kLabelEnd = " person key";

// The line up to the first line feed without its trailing carriage returns
// and spaces; text moves past that line feed.
std::string_view take_line(std::string_view& text) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line;
}

}  // namespace

// Wipes the text it was given, which holds the seed.
static Result<PersonKey> key_from_file_text(std::string& text) {
    std::optional<PersonKey> key = read_person_key(text);
    libkvel::secure_zero(text.data(), text.size());
    if (!key) return ErrorCode::Malformed;
    return std::move(*key);
}


PersonKey::~PersonKey() { wipe_key(*this); }

PersonKey key_from_seed(const EddsaSeed& seed) {
    PersonKey key;
    key.seed = seed;
    key.public_key = eddsa_public_key(seed, EddsaHash::Blake2b512);
    std::memcpy(key.secret_key.data(), seed.data(), 32);
    std::memcpy(key.secret_key.data() + 32, key.public_key.data(), 32);
    return key;
}

PersonKey new_person_key() {
    EddsaSeed seed;
    libkvel::random_bytes(seed.data(), seed.size());
    PersonKey key = key_from_seed(seed);
    libkvel::secure_zero(seed.data(), seed.size());
    return key;
}

void wipe_key(PersonKey& key) {
    libkvel::secure_zero(key.seed.data(), key.seed.size());
    libkvel::secure_zero(key.secret_key.data(), key.secret_key.size());
}

EddsaSignature sign_with_key(const PersonKey& key, ByteView message) {
    return eddsa_sign(key.seed, key.public_key, message, EddsaHash::Blake2b512);
}

bool check_signature(const EddsaPublicKey& public_key, ByteView message, const EddsaSignature& signature) {
    return eddsa_check(public_key, message, signature, EddsaHash::Blake2b512);
}

std::array<uint8_t, 32> keyed_hash(ByteView key, ByteView message) {
    return blake2b_256(message, key.first(std::min(key.size(), kBlake2bMaxKeySize)));
}

std::array<uint8_t, 32> group_secret_proof(const Id32& group_id, const Secret16& secret) {
    libkvel::Bytes message(libkvel::as_bytes("tolvenbridge group secret").begin(),
                           libkvel::as_bytes("tolvenbridge group secret").end());
    message.insert(message.end(), group_id.begin(), group_id.end());
    return keyed_hash(secret, message);
}

bool equal_bytes(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return libkvel::constant_time_equal(a.data(), b.data(), a.size());
}

void append_u64_be(libkvel::Bytes& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

std::string person_key_text(const PersonKey& key) {
    std::string text(kLabel);
    text += '\n';
    text += hex_encode(key.seed);
    text += '\n';
    return text;
}

std::optional<PersonKey> read_person_key(std::string_view text) {
    const std::string_view label = take_line(text);
    const bool label_ok = label == kLabel || (label.size() >= kLabelEnd.size() && label.ends_with(kLabelEnd));
    if (!label_ok) return std::nullopt;
    const std::string_view digits = take_line(text);
    std::optional<libkvel::Bytes> seed_bytes = hex_decode(digits, 32);
    if (!seed_bytes) return std::nullopt;
    EddsaSeed seed;
    std::memcpy(seed.data(), seed_bytes->data(), 32);
    libkvel::secure_zero(seed_bytes->data(), seed_bytes->size());
    PersonKey key = key_from_seed(seed);
    libkvel::secure_zero(seed.data(), seed.size());
    return key;
}

Result<PersonKey> read_person_key_file(const std::string& path) {
    FileText read = read_file_text(path);
    if (!read.text) return ErrorCode::Unavailable;
    return key_from_file_text(*read.text);
}

Result<PersonKey> load_person_key(const std::string& path) {
    FileText read = read_file_text(path);
    if (!read.text) {
        // Only a file that is not there makes a new person; one that exists
        // but cannot be opened (no access, a symlink loop) may still hold
        // this person's identity.
        if (read.error != ENOENT) return ErrorCode::Unavailable;
        PersonKey key = new_person_key();
        if (Result<void> written = write_person_key_file(key, path); !written) return written.error();
        return key;
    }
    return key_from_file_text(*read.text);
}

Result<void> write_person_key_file(const PersonKey& key, const std::string& path) {
    std::string text = person_key_text(key);
    Result<void> written = write_file_atomically(path, libkvel::as_bytes(text));
    libkvel::secure_zero(text.data(), text.size());
    return written;
}

Result<void> write_file_atomically(const std::string& path, ByteView bytes) {
    const std::string parent = libkvel::get_parent_directory(path.c_str());
    // A folder that cannot be made shows as the write's own failure.
    if (!parent.empty()) libkvel::create_private_directories(parent.c_str());
    if (!libkvel::write_private_file(path.c_str(), bytes.data(), bytes.size())) return ErrorCode::Unavailable;
    return {};
}

}  // namespace tolvenbridge
