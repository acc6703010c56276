// The stream record format checked against an independent implementation: a
// dissononce peer that dials a real reactor, runs the handshake over raw
// records and exchanges one sealed frame each way.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/reactor.h"
#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace libkvel {
namespace {

using testing::RecordingDelegate;
using test_support::find_python;
using test_support::to_hex;

struct PeerRun {
    int status = -1;
    std::string output;
};

PeerRun run_peer(const std::string& python, uint16_t port, const std::string& prologue_hex) {
    const std::string command = python + " " + TB_SOURCE_DIR + "/libkvel/net/testdata/stream_interop_peer.py " +
                                std::to_string(port) + " " + prologue_hex;
    PeerRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(StreamInterop, ADissononcePeerHandshakesOverRecordsAndTradesAFrame) {
    const std::optional<std::string> python = find_python();
    if (!python) GTEST_SKIP() << "python3 with dissononce is not installed";
    init_socket_library();

    const std::string label = "tolvenbridge/interop";
    NoiseSecurity security(testing::make_identity(), label);
    RecordingDelegate delegate;
    std::promise<std::string> heard;
    PeerId remote;  // written on the loop thread before `heard` is set
    delegate.frame_hook = [&](Connection& connection, const Frame& frame) {
        remote = connection.remote_id();
        heard.set_value(std::to_string(frame.type) + " " + std::to_string(frame.channel) + " " +
                        std::string(frame.payload.begin(), frame.payload.end()));
        const std::string reply = "from the reactor";
        connection.send(make_frame_word(9, 0, 0x0304), as_bytes(reply), 0, 0, 0);
    };
    Reactor reactor(0, &delegate, &security);
    const SOCKET listener = create_tcp_server_socket(0, 4, "127.0.0.1", SocketFamily::IPv4);
    ASSERT_TRUE(is_valid_socket(listener));
    reactor.set_listen_socket(listener);
    reactor.start();

    const PeerRun run = run_peer(*python, get_local_port(listener), to_hex(security.prologue()));
    auto heard_future = heard.get_future();
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(heard_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(heard_future.get(), "3 258 from dissononce");

    std::istringstream lines(run.output);
    std::string word, static_hex, type, channel, payload_hex;
    lines >> word >> static_hex >> word >> type >> channel >> payload_hex;
    EXPECT_EQ(type, "9");
    EXPECT_EQ(channel, std::to_string(0x0304));
    EXPECT_EQ(payload_hex, to_hex(as_bytes("from the reactor")));

    // The peer's static key is the identity the reactor's connection learned.
    reactor.stop();
    ASSERT_EQ(static_hex.size(), 64u);
    Bytes key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(std::stoi(static_hex.substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(remote, PeerId::from_public_key(key));
    close_socket(listener);
}

}  // namespace
}  // namespace libkvel
