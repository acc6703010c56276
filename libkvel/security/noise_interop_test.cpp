// Interop of our Noise XX with an independent implementation: dissononce, run
// as a child process that speaks length-framed messages over two pipes.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libkvel/crypto/sha256.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/test_support.h"

extern char** environ;

namespace libkvel {
namespace {

using test_support::find_python;
using test_support::to_hex;

const char* const kLabel = "tolvenbridge/interop";

class PythonPeer {
public:
    PythonPeer(const std::string& python, const std::string& role, const std::string& prologue_hex) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string script = std::string(TB_SOURCE_DIR) + "/libkvel/security/testdata/noise_interop_peer.py";
        std::vector<std::string> args = {python, script, role, prologue_hex};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
    }
    ~PythonPeer() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    bool running() const { return pid_ > 0; }

    bool send(ByteView body) {
        uint8_t length[4] = {static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
                             static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
        return write_all(length, 4) && write_all(body.data(), body.size());
    }

    // One frame, or none when the peer ended or stayed silent for 30 s.
    std::optional<Bytes> receive() {
        uint8_t length[4];
        if (!read_exactly(length, 4)) return std::nullopt;
        Bytes body(static_cast<size_t>(length[0]) << 24 | static_cast<size_t>(length[1]) << 16 |
                   static_cast<size_t>(length[2]) << 8 | length[3]);
        if (!read_exactly(body.data(), body.size())) return std::nullopt;
        return body;
    }

    // The exit status once the peer has ended.
    int finish() {
        close(to_);
        to_ = -1;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool write_all(const uint8_t* data, size_t length) {
        while (length > 0) {
            const ssize_t n = write(to_, data, length);
            if (n <= 0) return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool read_exactly(uint8_t* data, size_t length) {
        while (length > 0) {
            pollfd ready{from_, POLLIN, 0};
            if (poll(&ready, 1, 30000) <= 0) return false;
            const ssize_t n = read(from_, data, length);
            if (n <= 0) return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

class NoiseInterop : public ::testing::TestWithParam<HandshakeRole> {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a peer that died shows as a failed write
        python_ = find_python();
        if (!python_) GTEST_SKIP() << "python3 with dissononce is not installed";
    }
    std::optional<std::string> python_;
};

TEST_P(NoiseInterop, HandshakeAndTransportBothWays) {
    const bool we_initiate = GetParam() == HandshakeRole::Initiator;
    NodeIdentity identity = test_support::make_identity();
    const Bytes our_public(identity.key_pair.public_key, identity.key_pair.public_key + 32);
    NoiseSecurity security(std::move(identity), kLabel);
    // Spelled out here rather than taken from the provider.
    const std::string prologue = std::string("libkvel-proto") + '\x1f' + kLabel;
    ASSERT_EQ(std::string(security.prologue().begin(), security.prologue().end()), prologue);

    PythonPeer peer(*python_, we_initiate ? "responder" : "initiator", to_hex(as_bytes(prologue)));
    ASSERT_TRUE(peer.running());
    auto handshaker = security.create_handshaker(GetParam());
    Bytes out;
    ASSERT_TRUE(handshaker->start(out));
    HandshakeResult result;
    while (result.status == HandshakeStatus::InProgress) {
        if (!out.empty()) {
            ASSERT_TRUE(peer.send(out));
            out.clear();
        }
        const std::optional<Bytes> message = peer.receive();
        ASSERT_TRUE(message.has_value()) << "dissononce ended during the handshake";
        result = handshaker->on_message(*message, out);
    }
    ASSERT_EQ(result.status, HandshakeStatus::Done);
    if (!out.empty()) {
        ASSERT_TRUE(peer.send(out));  // the initiator's last message
    }
    ASSERT_NE(result.session, nullptr);

    const std::optional<Bytes> keys = peer.receive();
    ASSERT_TRUE(keys.has_value() && keys->size() == 64);
    const Bytes their_public(keys->begin(), keys->begin() + 32);
    const Bytes what_they_learned(keys->begin() + 32, keys->end());
    EXPECT_EQ(to_hex(what_they_learned), to_hex(our_public));
    EXPECT_EQ(result.peer, PeerId::from_public_key(their_public));
    EXPECT_EQ(result.session->peer_id(), result.peer);

    for (uint64_t number = 0; number < 2; ++number) {
        std::optional<Bytes> sealed = peer.receive();
        ASSERT_TRUE(sealed.has_value());
        const std::optional<size_t> opened = result.session->open(number, {}, sealed->data(), sealed->size());
        ASSERT_TRUE(opened.has_value()) << "message " << number << " from dissononce";
        EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(*opened)),
                  "from dissononce " + std::to_string(number));
    }
    for (uint64_t number = 0; number < 2; ++number) {
        const std::string text = "from libkvel " + std::to_string(number);
        Bytes data(text.begin(), text.end());
        data.resize(text.size() + result.session->overhead());
        result.session->seal(number, {}, data.data(), text.size());
        ASSERT_TRUE(peer.send(data));
        const std::optional<Bytes> echoed = peer.receive();
        ASSERT_TRUE(echoed.has_value()) << "dissononce could not open message " << number;
        EXPECT_EQ(std::string(echoed->begin(), echoed->end()), text);
    }
    EXPECT_EQ(peer.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, NoiseInterop, ::testing::Values(HandshakeRole::Initiator, HandshakeRole::Responder),
                         [](const ::testing::TestParamInfo<HandshakeRole>& role) {
                             return role.param == HandshakeRole::Initiator ? std::string("WeInitiate")
                                                                           : std::string("WeRespond");
                         });

}  // namespace
}  // namespace libkvel
