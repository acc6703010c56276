// Secrets must not steer branches or memory indices. Memcheck tracks
// "undefined" bits through every instruction and reports a conditional jump
// or an address that depends on them. Each probe below marks its secret
// bytes undefined and runs a primitive; the tests run this executable under
// valgrind with one probe selected and expect no report. A control probe
// that does branch on a secret shows that the harness would notice.

#include <valgrind/memcheck.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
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
        bool equal = constant_time_equal(a, b, 16);
        declassify(&equal, sizeof equal);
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
// MAC's buffer.
bool probe_aead_seal_and_poly1305() {
    uint8_t key[32], nonce[12] = {}, plaintext[1200], sealed[1216];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 1200; ++i) plaintext[i] = static_cast<uint8_t>(i * 13);
    make_secret(key, sizeof key);
    make_secret(plaintext, sizeof plaintext);
    for (size_t length : {0, 5, 64, 100, 1200}) {
        aead_seal(key, nonce, nonce, 3, plaintext, length, sealed);
    }
    Poly1305State state;
    poly1305_init(state, key);
    poly1305_update(state, plaintext, 37);
    uint8_t tag[16];
    poly1305_finish(state, tag);
    declassify(tag, sizeof tag);
    // The scalar loop on a length the dispatching update would vectorise.
    poly1305_init(state, key);
    detail::poly1305_update_scalar(state, plaintext, sizeof plaintext);
    poly1305_finish(state, tag);
    declassify(sealed, sizeof sealed);
    declassify(tag, sizeof tag);
    return true;
}

bool probe_control() {
    volatile uint8_t secret[1] = {1};
    make_secret(const_cast<uint8_t*>(secret), 1);
    volatile int taken = 0;
    if (secret[0] == 1) taken = 1;
    return taken == 1;
}

struct Probe {
    const char* name;
    bool (*run)();
} const kProbes[] = {
    {"tag-comparison", probe_tag_comparison},
    {"x25519", probe_x25519},
    {"aead-seal-and-poly1305", probe_aead_seal_and_poly1305},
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
