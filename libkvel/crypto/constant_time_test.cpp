// Secrets must not steer branches or memory indices. Memcheck tracks
// "undefined" bits through every instruction and reports a conditional jump
// or an address that depends on them, so the probes below mark the secret
// bytes undefined and run the primitives; the outer test runs the probes
// under valgrind and expects no report.

#include <valgrind/memcheck.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/secure_memory.h"
#include "libkvel/crypto/x25519.h"

namespace libkvel {
namespace {

constexpr char kProbeVariable[] = "TB_CONSTANT_TIME_PROBE";

bool probing() { return std::getenv(kProbeVariable) != nullptr; }

void make_secret(void* bytes, size_t length) { VALGRIND_MAKE_MEM_UNDEFINED(bytes, length); }
void declassify(void* bytes, size_t length) { VALGRIND_MAKE_MEM_DEFINED(bytes, length); }

TEST(ConstantTimeProbe, TagComparison) {
    if (!probing()) GTEST_SKIP() << "runs under valgrind only";
    uint8_t a[16], b[16];
    for (int same = 0; same < 2; ++same) {
        for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
        if (!same) b[9] ^= 0x10;
        make_secret(a, 16);
        make_secret(b, 16);
        bool equal = constant_time_equal(a, b, 16);
        declassify(&equal, sizeof equal);
        EXPECT_EQ(equal, same == 1);
    }
}

TEST(ConstantTimeProbe, X25519) {
    if (!probing()) GTEST_SKIP() << "runs under valgrind only";
    uint8_t scalar[32], u[32], expected[32], out[32];
    for (int i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(0x35 * i + 1);
    x25519(u, scalar, kX25519BasePoint);
    scalar[5] ^= 0x5a;
    x25519(expected, scalar, u);
    // Both the scalar and the point: an ephemeral public key is not secret,
    // but the ladder must not depend on either.
    make_secret(scalar, 32);
    make_secret(u, 32);
    for (auto function : {x25519, detail::x25519_portable}) {
        function(out, scalar, u);
        declassify(out, 32);
        EXPECT_EQ(std::memcmp(out, expected, 32), 0);
    }
}

TEST(ConstantTimeProbe, AeadSealAndPoly1305) {
    if (!probing()) GTEST_SKIP() << "runs under valgrind only";
    uint8_t key[32], nonce[12] = {}, plaintext[1200], sealed[1216];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 1200; ++i) plaintext[i] = static_cast<uint8_t>(i * 13);
    make_secret(key, sizeof key);
    make_secret(plaintext, sizeof plaintext);
    // Lengths pick every kernel and tail of the cipher and the MAC buffer.
    for (size_t length : {0, 5, 64, 100, 1200}) {
        aead_seal(key, nonce, nonce, 3, plaintext, length, sealed);
    }
    Poly1305State state;
    poly1305_init(state, key);
    poly1305_update(state, plaintext, 37);
    uint8_t tag[16];
    poly1305_finish(state, tag);
    declassify(sealed, sizeof sealed);
    declassify(tag, sizeof tag);
    SUCCEED();
}

// Proves that the harness sees a secret-dependent branch at all.
TEST(ConstantTimeProbe, ControlBranchesOnASecret) {
    if (!probing()) GTEST_SKIP() << "runs under valgrind only";
    volatile uint8_t secret[1] = {1};
    make_secret(const_cast<uint8_t*>(secret), 1);
    volatile int taken = 0;
    if (secret[0] == 1) taken = 1;
    (void)taken;
}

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

// Runs the given probes of this executable under memcheck; returns the exit
// status (99 when memcheck reported an error) and the output.
std::pair<int, std::string> run_probes(const std::string& valgrind, const char* filter) {
    std::array<char, 4096> self{};
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    EXPECT_GT(n, 0);
    std::string command = std::string(kProbeVariable) + "=1 " + valgrind +
                          " --tool=memcheck --error-exitcode=99 --track-origins=yes " +
                          std::string(self.data()) + " --gtest_filter=" + filter + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ConstantTime, NoSecretDependentBranchOrIndexUnderMemcheck) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds cannot run under valgrind";
#endif
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "already under valgrind";
    std::string valgrind = find_valgrind();
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";

    auto control = run_probes(valgrind, "ConstantTimeProbe.Control*");
    ASSERT_EQ(control.first, 99) << "memcheck did not see the control's branch:\n"
                                 << control.second;
    ASSERT_NE(control.second.find("Conditional jump"), std::string::npos);

    auto probes = run_probes(valgrind, "ConstantTimeProbe.*:-ConstantTimeProbe.Control*");
    EXPECT_EQ(probes.first, 0) << probes.second;
    EXPECT_EQ(probes.second.find("uninitialised"), std::string::npos) << probes.second;
    EXPECT_NE(probes.second.find("[  PASSED  ] 3 tests"), std::string::npos) << probes.second;
}

}  // namespace
}  // namespace libkvel
