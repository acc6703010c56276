// Secrets must not steer branches or memory indices. Memcheck tracks
// "undefined" bits through every instruction and reports a conditional jump
// or an address that depends on them. Each probe below marks its secret
// bytes undefined and runs a primitive; the tests run this executable under
// valgrind with one probe selected and expect no report and a right answer,
// checked against libsodium. The one secret-derived value that may steer a
// branch is a verdict meant to be published (whether a tag matched), which
// the library declassifies where it is made. A control probe that compares
// tags with an early exit shows that the harness would notice.

#include <sodium.h>
#include <valgrind/memcheck.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numeric>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/secure_memory.h"
#include "libkvel/crypto/test_util.h"
#include "libkvel/crypto/x25519.h"

namespace libkvel {
namespace {

constexpr char kProbeFlag[] = "--constant-time-probe=";

void make_secret(void* bytes, size_t length) { VALGRIND_MAKE_MEM_UNDEFINED(bytes, length); }
void declassify(void* bytes, size_t length) { VALGRIND_MAKE_MEM_DEFINED(bytes, length); }

// Each probe returns whether the primitive still gave the right answer.
bool probe_tag_comparison() {
    uint8_t a[16], b[16];
    bool right = true;
    for (int same = 0; same < 2; ++same) {
        for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
        if (!same) b[9] ^= 0x10;
        make_secret(a, 16);
        make_secret(b, 16);
        // The verdict comes out declassified: the branch below is allowed.
        const bool equal = constant_time_equal(a, b, 16);
        right = right && equal == (same == 1);
    }
    return right;
}

// Both the scalar and the point: a peer's public key is not secret, but the
// ladder must not depend on either. Both field implementations.
bool probe_x25519() {
    uint8_t scalar[32], u[32], expected[32], out[32];
    for (int i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(0x35 * i + 1);
    x25519(u, scalar, kX25519BasePoint);
    scalar[5] ^= 0x5a;
    x25519(expected, scalar, u);
    make_secret(scalar, 32);
    make_secret(u, 32);
    bool right = true;
    for (auto function : {x25519, detail::x25519_portable}) {
        function(out, scalar, u);
        declassify(out, 32);
        right = right && std::memcmp(out, expected, 32) == 0;
    }
    return right;
}

// Lengths that reach every ChaCha20 kernel and tail, both MAC loops and the
// MAC's buffer; the early keystream of opening ends after 192 bytes.
constexpr size_t kLengths[] = {0, 5, 64, 100, 1200};
constexpr size_t kLongest = 1200;
// Every nonce is zero, where our AEAD and RFC 8439's (libsodium's) agree.
constexpr uint8_t kNonce[12] = {};
constexpr uint8_t kAd[3] = {0xad, 0x01, 0x02};

struct AeadInputs {
    uint8_t key[32];
    uint8_t plaintext[kLongest];
    AeadInputs() {
        for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < kLongest; ++i) plaintext[i] = static_cast<uint8_t>(i * 13);
    }
};

// libsodium's sealing of the first `length` bytes, made before anything is
// marked secret.
void reference_seal(const AeadInputs& in, size_t length, uint8_t* sealed) {
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &written, in.plaintext, length, kAd, sizeof kAd, nullptr,
                                              kNonce, in.key);
}

bool probe_aead_seal_and_poly1305() {
    AeadInputs in;
    uint8_t expected[std::size(kLengths)][kLongest + 16];
    for (size_t i = 0; i < std::size(kLengths); ++i) reference_seal(in, kLengths[i], expected[i]);
    uint8_t expected_tag[16], expected_long_tag[16];
    crypto_onetimeauth_poly1305(expected_tag, in.plaintext, 37, in.key);
    crypto_onetimeauth_poly1305(expected_long_tag, in.plaintext, kLongest, in.key);

    make_secret(in.key, sizeof in.key);
    make_secret(in.plaintext, sizeof in.plaintext);
    bool right = true;
    for (size_t i = 0; i < std::size(kLengths); ++i) {
        uint8_t sealed[kLongest + 16];
        const size_t written = aead_seal(in.key, kNonce, kAd, sizeof kAd, in.plaintext, kLengths[i], sealed);
        declassify(sealed, written);
        right = right && written == kLengths[i] + 16 && std::memcmp(sealed, expected[i], written) == 0;
    }
    Poly1305State state;
    poly1305_init(state, in.key);
    poly1305_update(state, in.plaintext, 37);
    uint8_t tag[16];
    poly1305_finish(state, tag);
    declassify(tag, sizeof tag);
    right = right && std::memcmp(tag, expected_tag, 16) == 0;
    // The scalar loop on a length the dispatching update would vectorise.
    poly1305_init(state, in.key);
    detail::poly1305_update_scalar(state, in.plaintext, kLongest);
    poly1305_finish(state, tag);
    declassify(tag, sizeof tag);
    return right && std::memcmp(tag, expected_long_tag, 16) == 0;
}

// The path a peer's bytes reach: the key and everything received are secret,
// and both outcomes run, a tag that verifies (plaintext written) and one that
// does not (nothing written), copying and in place.
bool probe_aead_open() {
    AeadInputs in;
    bool right = true;
    for (size_t length : kLengths) {
        for (bool forged : {false, true}) {
            uint8_t received[kLongest + 16];
            reference_seal(in, length, received);
            if (forged) received[length + 7] ^= 0x20;  // a tag bit
            uint8_t copy[kLongest + 16];
            std::memcpy(copy, received, length + 16);
            uint8_t key[32];
            std::memcpy(key, in.key, sizeof key);
            uint8_t out[kLongest];
            std::memset(out, 0x5c, sizeof out);
            make_secret(key, sizeof key);
            make_secret(received, length + 16);
            make_secret(copy, length + 16);

            int64_t opened = aead_open(key, kNonce, kAd, sizeof kAd, received, length + 16, out);
            int64_t in_place = aead_open_in_place(key, kNonce, kAd, sizeof kAd, copy, length + 16);
            declassify(&opened, sizeof opened);
            declassify(&in_place, sizeof in_place);
            declassify(out, sizeof out);
            declassify(copy, length + 16);
            const int64_t expected = forged ? -1 : static_cast<int64_t>(length);
            right = right && opened == expected && in_place == expected;
            if (forged) {
                declassify(received, length + 16);
                for (uint8_t byte : out) right = right && byte == 0x5c;
                right = right && std::memcmp(copy, received, length + 16) == 0;
            } else {
                right = right && std::memcmp(out, in.plaintext, length) == 0 &&
                        std::memcmp(copy, in.plaintext, length) == 0;
            }
        }
    }
    return right;
}

// What the tag check must not be: a comparison that stops at the first
// differing byte.
bool probe_control() {
    uint8_t computed[16], received[16];
    for (int i = 0; i < 16; ++i) computed[i] = received[i] = static_cast<uint8_t>(i * 7);
    received[9] ^= 0x10;
    make_secret(computed, sizeof computed);
    make_secret(received, sizeof received);
    volatile bool equal = true;
    for (int i = 0; i < 16; ++i) {
        if (computed[i] != received[i]) {
            equal = false;
            break;
        }
    }
    return !equal;
}

struct Probe {
    const char* name;
    bool (*run)();
} const kProbes[] = {
    {"tag-comparison", probe_tag_comparison},
    {"x25519", probe_x25519},
    {"aead-seal-and-poly1305", probe_aead_seal_and_poly1305},
    {"aead-open", probe_aead_open},
    {"control", probe_control},
};

std::string find_valgrind() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/valgrind";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

struct ProbeRun {
    int exit_code;  // 99 when memcheck reported an error
    std::string output;
};

ProbeRun run_probe_under_memcheck(const std::string& valgrind, const char* probe) {
    std::array<char, 4096> self{};
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    EXPECT_GT(n, 0);
    std::string command = valgrind + " --tool=memcheck --error-exitcode=99 --track-origins=yes " +
                          std::string(self.data()) + " " + kProbeFlag + probe + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class ConstantTime : public testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "sanitizer builds cannot run under valgrind";
#endif
        valgrind_ = find_valgrind();
        if (valgrind_.empty()) GTEST_SKIP() << "valgrind is not installed";
    }

    void expect_clean(const char* probe) {
        ProbeRun run = run_probe_under_memcheck(valgrind_, probe);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.output.find("uninitialised"), std::string::npos) << run.output;
    }

    std::string valgrind_;
};

TEST_F(ConstantTime, HarnessSeesABranchOnASecret) {
    ProbeRun run = run_probe_under_memcheck(valgrind_, "control");
    EXPECT_EQ(run.exit_code, 99) << run.output;
    EXPECT_NE(run.output.find("Conditional jump"), std::string::npos) << run.output;
}

TEST_F(ConstantTime, TagComparison) { expect_clean("tag-comparison"); }

TEST_F(ConstantTime, X25519) { expect_clean("x25519"); }

TEST_F(ConstantTime, AeadSealAndPoly1305) { expect_clean("aead-seal-and-poly1305"); }

TEST_F(ConstantTime, AeadOpen) { expect_clean("aead-open"); }

// Memcheck cannot run AVX-512, so the avx512 tier is checked by timing
// instead (the "fixed against random" test): each measurement draws its class
// at random, runs the primitive on either one fixed secret or a fresh random
// one (both from buffers prepared beforehand, each measurement its own, so
// that caches treat the classes alike), and Welch's t compares the two
// classes' cycle counts after the slowest tenth is cropped. The machine's
// other load lands on both classes alike; a secret-dependent branch or
// address shows as a large t. A control with a branch on one key bit shows
// that the harness sees one.
class ConstantTimeByTiming : public testing::Test {
protected:
    static constexpr size_t kMeasurements = 20000;
    // dudect's threshold for "certainly not constant time".
    static constexpr double kLeakT = 10.0;

    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "timing under a sanitizer says nothing about the release code";
#endif
        if (crypto_tier_supported() < CryptoTier::avx512) GTEST_SKIP() << "no AVX-512 on this CPU";
    }

    // |t| of run(secret bytes, secret_length) between the two classes;
    // prepare, when given, turns each drawn secret into the run's input.
    template <class Run>
    double welch_t(size_t secret_length, Run run,
                   const std::function<void(uint8_t*)>& prepare = nullptr) {
        test::TestRandom random(24);
        const auto fixed = random.bytes(secret_length);
        std::vector<uint8_t> secrets(kMeasurements * secret_length);
        std::vector<uint8_t> is_random(kMeasurements);
        for (size_t i = 0; i < kMeasurements; ++i) {
            is_random[i] = static_cast<uint8_t>(random.below(2));
            auto bytes = is_random[i] ? random.bytes(secret_length) : fixed;
            std::memcpy(secrets.data() + i * secret_length, bytes.data(), secret_length);
            if (prepare) prepare(secrets.data() + i * secret_length);
        }
        std::vector<double> cycles[2];
        for (size_t i = 0; i < kMeasurements; ++i) {
            uint8_t* secret = secrets.data() + i * secret_length;
            unsigned aux = 0;
            const uint64_t start = __rdtscp(&aux);
            run(secret);
            const uint64_t end = __rdtscp(&aux);
            cycles[is_random[i]].push_back(static_cast<double>(end - start));
        }
        double mean[2], variance[2], count[2];
        for (int c = 0; c < 2; ++c) {
            auto& v = cycles[c];
            std::sort(v.begin(), v.end());
            v.resize(v.size() * 9 / 10);
            count[c] = static_cast<double>(v.size());
            mean[c] = std::accumulate(v.begin(), v.end(), 0.0) / count[c];
            variance[c] = 0;
            for (double x : v) variance[c] += (x - mean[c]) * (x - mean[c]);
            variance[c] /= count[c] - 1;
        }
        return std::fabs(mean[0] - mean[1]) / std::sqrt(variance[0] / count[0] + variance[1] / count[1]);
    }
};

TEST_F(ConstantTimeByTiming, HarnessSeesABranchOnAKeyBit) {
    uint8_t nonce[12] = {}, buffer[1216] = {};
    const double t = welch_t(32, [&](const uint8_t* key) {
        aead_seal(key, nonce, nullptr, 0, buffer, (key[0] & 1) ? 128 : 64, buffer);
    });
    EXPECT_GT(t, kLeakT);
    std::printf("control: one extra block on a key bit |t| = %.2f\n", t);
}

// The AVX-512 seal (one pass, MAC between the rounds), open out of place and
// in place (of messages sealed under each drawn key, so that both classes
// take the path of a matching tag), the sixteen-block cipher and the
// eight-way MAC on their own, the sixteen-message batches (a lane per
// message) and the masks: secret key and message, at lengths that reach the
// first pass alone, the stitched passes and the tails.
TEST_F(ConstantTimeByTiming, Avx512KernelsDoNotDependOnTheSecrets) {
    uint8_t nonce[12] = {}, ad[13] = {}, buffer[4096 + 16];
    // The batches' sixteen messages (one lane each) lie side by side behind
    // the key, each with room for its tag.
    constexpr size_t kLaneSlot = 256;
    uint8_t lane_nonces[16][12] = {};
    for (int i = 0; i < 16; ++i) lane_nonces[i][11] = static_cast<uint8_t>(i);
    // Seals the message behind the key in place, under that key.
    auto sealed = [&](size_t length) {
        return [&, length](uint8_t* s) { aead_seal(s, nonce, ad, sizeof ad, s + 32, length, s + 32); };
    };
    struct Case {
        const char* name;
        size_t secret_length;
        std::function<void(uint8_t*)> run;
        std::function<void(uint8_t*)> prepare = nullptr;
    } cases[] = {
        {"seal 1200", 32 + 1200,
         [&](uint8_t* s) { aead_seal(s, nonce, ad, sizeof ad, s + 32, 1200, buffer); }},
        {"seal 4096", 32 + 4096,
         [&](uint8_t* s) { aead_seal(s, nonce, ad, sizeof ad, s + 32, 4096, buffer); }},
        {"open 1200", 32 + 1216,
         [&](uint8_t* s) { aead_open(s, nonce, ad, sizeof ad, s + 32, 1216, buffer); }, sealed(1200)},
        {"open in place 4096", 32 + 4112,
         [&](uint8_t* s) { aead_open_in_place(s, nonce, ad, sizeof ad, s + 32, 4112); }, sealed(4096)},
        {"chacha20 3000", 32 + 3000,
         [&](uint8_t* s) {
             ChaCha20State state;
             chacha20_set_key(state, s);
             chacha20_set_iv(state, nonce, nullptr);
             chacha20_xor(state, s + 32, buffer, 3000);
         }},
        {"poly1305 4096", 32 + 4096,
         [&](uint8_t* s) {
             Poly1305State state;
             poly1305_init(state, s);
             poly1305_update(state, s + 32, 4096);
             poly1305_finish(state, buffer);
         }},
        {"seal batch 16 x 240", 32 + 16 * kLaneSlot,
         [&](uint8_t* s) {
             AeadSealJob jobs[16];
             for (size_t i = 0; i < 16; ++i)
                 jobs[i] = {lane_nonces[i], ad, sizeof ad, s + 32 + kLaneSlot * i, kLaneSlot - 16};
             aead_seal_batch(s, nullptr, jobs, 16);
         }},
        {"open batch 16 x 240", 32 + 16 * kLaneSlot,
         [&](uint8_t* s) {
             AeadOpenJob jobs[16];
             for (size_t i = 0; i < 16; ++i)
                 jobs[i] = {lane_nonces[i], ad, sizeof ad, s + 32 + kLaneSlot * i, kLaneSlot};
             aead_open_batch(s, jobs, 16);
         },
         [&](uint8_t* s) {
             for (size_t i = 0; i < 16; ++i)
                 aead_seal_in_place(s, lane_nonces[i], ad, sizeof ad, s + 32 + kLaneSlot * i, kLaneSlot - 16);
         }},
        {"header masks", 32 + 16 * 16,
         [&](uint8_t* s) {
             const uint8_t* samples[16];
             for (int i = 0; i < 16; ++i) samples[i] = s + 32 + 16 * i;
             chacha20_header_masks(s, samples, reinterpret_cast<uint8_t(*)[5]>(buffer), 16);
         }},
    };
    for (const auto& c : cases) {
        const double t = welch_t(c.secret_length, c.run, c.prepare);
        EXPECT_LT(t, kLeakT) << c.name;
        std::printf("%-20s |t| = %.2f\n", c.name, t);
    }
}

}  // namespace
}  // namespace libkvel

// With the probe flag this executable runs that one probe (under valgrind,
// started by the tests above); otherwise it is an ordinary test executable.
int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], libkvel::kProbeFlag,
                                  std::strlen(libkvel::kProbeFlag)) == 0) {
        const char* name = argv[1] + std::strlen(libkvel::kProbeFlag);
        for (const auto& probe : libkvel::kProbes) {
            if (std::strcmp(probe.name, name) == 0) return probe.run() ? 0 : 1;
        }
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
