/*
 * Checks the HTTP client in two layers. The ParseUrl and HttpClientText tests call the parsing and
 * text functions directly, with no socket. The HttpClient tests run whole requests over loopback:
 * quick_options gives short limits and a 16-byte body cap, request_to aims at a ScriptedHttpServer
 * whose own thread sends the scripted pieces, and the test then compares the return value, the
 * response and, in some cases, the captured log or the requests the server kept. Several cases run
 * in real time, so their pauses and time limits must keep their relative order.
 */
#include "libkvel/nat/http_client.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/nat/nat_testing.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/wake_signal.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace libkvel {
namespace {

using testing::ScriptedHttpServer;
using test_support::text_of;

TEST(ParseUrl, SplitsWhatRoutersWrite) {
    struct Row {
        const char* url;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* path;
        const char* host_header;
    } rows[] = {
        {"http://[2001:db8::1]:8080/ctl?x=1#f", "http", "2001:db8::1", 8080, "/ctl?x=1#f", "[2001:db8::1]:8080"},
        {"HTTP://user:pw@192.0.2.1", "http", "192.0.2.1", 80, "/", "192.0.2.1"},
        {"https://example.org", "https", "example.org", 443, "/", "example.org:443"},
        {"http://192.0.2.1:/desc.xml", "http", "192.0.2.1", 80, "/desc.xml", "192.0.2.1"},
        {"http://a@b@192.0.2.1:5000/x", "http", "192.0.2.1", 5000, "/x", "192.0.2.1:5000"},
        {"http://[::1]/", "http", "::1", 80, "/", "[::1]"},
        {"http://h:000080/", "http", "h", 80, "/", "h"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const std::optional<ParsedUrl> url = parse_url(row.url);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, row.scheme);
        EXPECT_EQ(url->host, row.host);
        EXPECT_EQ(url->port, row.port);
        EXPECT_EQ(url->path, row.path);
        // Only port 80 is left out of the header, whatever the scheme, which is why the https row
        // expects "example.org:443".
        EXPECT_EQ(HttpClient::host_header(url->host, url->port), row.host_header);
    }
}

TEST(ParseUrl, RefusesBrokenUrlsAndBytesThatWouldSplitTheRequestLine) {
    // Ports 0 and 65536 sit just outside the accepted range 1..65535. The later rows put a control
    // byte or a space in the path, in a plain host and inside brackets, since each place has to be
    // checked.
    const char* rows[] = {
        "ab", "://h/", "h/x", "http://", "http://:80/", "http://u@/", "http://h:0/", "http://h:65536/",
        "http://h:8a/", "http://h:-1/", "http://[::1/", "http://[::1]x/", "http://[]/",
        // A gateway's control URL must not carry a second line or header.
        "http://192.0.2.1/ctl\r\nX-Injected: 1", "http://192.0.2.1/ctl\nX: 1", "http://192.0.2.1/a b",
        "http://192.0.2.1/a\tb", "http://192.0.2.1/\x7f", "http://192.0.2.1\r\n/", "http://192.0\x01.2.1/",
        "http://[::1\r\n]/",
    };
    for (const char* row : rows) {
        // PrintToString escapes CR, LF and other control bytes, so a failing row can be read in
        // the trace.
        SCOPED_TRACE(::testing::PrintToString(std::string(row)));
        EXPECT_FALSE(parse_url(row).has_value());
    }
}

TEST(HttpClientText, RequestCarriesHostCloseHeadersAndALengthOnlyWithABody) {
    HttpRequest request;
    request.host = "2001:db8::1";
    request.port = 8080;
    request.method = "POST";
    request.path = "";
    // Caller headers are copied verbatim, so the CR LF at the end belongs to them; the blank line
    // that closes the head follows directly.
    request.headers = "SOAPAction: \"x#y\"\r\n";
    EXPECT_EQ(HttpClient::request_text(request),
              "POST / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nConnection: close\r\nSOAPAction: \"x#y\"\r\n\r\n");
    // The same request gains only a body, so the one change expected in the head is
    // Content-Length: 5, placed after the caller's own headers.
    request.body = test_support::bytes_of("hello");
    EXPECT_EQ(HttpClient::request_text(request),
              "POST / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nConnection: close\r\nSOAPAction: \"x#y\"\r\n"
              "Content-Length: 5\r\n\r\nhello");
}

TEST(HttpClientText, HeadStatusAndFraming) {
    struct Row {
        const char* name;
        const char* head;
        // nullopt means that parse_head must refuse the head.
        std::optional<ResponseHead> expected;
    } rows[] = {
        {"plain", "HTTP/1.1 200 OK", ResponseHead{200, -1, false}},
        {"length", "HTTP/1.0 404 No\r\nContent-Length: 12", ResponseHead{404, 12, false}},
        {"first valid length wins", "HTTP/1.1 200 OK\r\ncontent-length: x1\r\nContent-Length:  3 \r\nContent-Length: 5",
         ResponseHead{200, 3, false}},
        {"chunked anywhere in the value", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED",
         ResponseHead{200, -1, true}},
        {"lines without a colon are skipped", "HTTP/1.1 200 OK\r\nnonsense\r\n\tTransfer-Encoding\t:chunked",
         ResponseHead{200, -1, true}},
        {"a length past 64 bits saturates", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999",
         ResponseHead{200, INT64_MAX, false}},
        {"leading integer", "HTTP/1.1 200OK", ResponseHead{200, -1, false}},
        {"status 99", "HTTP/1.1 99 Low", std::nullopt},
        {"status 600", "HTTP/1.1 600 High", std::nullopt},
        {"huge status", "HTTP/1.1 99999999999999999999200 X", std::nullopt},
        {"no status", "HTTP/1.1 OK", std::nullopt},
        {"not HTTP", "HTCPCP/1.0 200 OK", std::nullopt},
        {"no space", "HTTP/1.1", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<ResponseHead> head = HttpClient::parse_head(row.head);
        // Must be an ASSERT: once both sides agree, the check on `head` below also guards the use
        // of row.expected.
        ASSERT_EQ(head.has_value(), row.expected.has_value());
        if (!head) continue;
        EXPECT_EQ(head->status, row.expected->status);
        EXPECT_EQ(head->content_length, row.expected->content_length);
        EXPECT_EQ(head->chunked, row.expected->chunked);
    }
}

TEST(HttpClientText, ChunkSizeLines) {
    EXPECT_EQ(HttpClient::parse_chunk_size("4"), 4u);
    // The size is hexadecimal: the extension goes at ";", the blanks around "1a" are trimmed, and
    // 0x1a is 26.
    EXPECT_EQ(HttpClient::parse_chunk_size(" 1a ;name=value"), 0x1au);
    // Sixteen digits are the widest size that fits 64 bits; one digit more has to be refused
    // rather than wrapped to a small value.
    EXPECT_EQ(HttpClient::parse_chunk_size("FFFFFFFFFFFFFFFF"), UINT64_MAX);
    EXPECT_FALSE(HttpClient::parse_chunk_size("10000000000000000").has_value());  // 17 digits
    EXPECT_FALSE(HttpClient::parse_chunk_size("").has_value());
    EXPECT_FALSE(HttpClient::parse_chunk_size(";x").has_value());
    EXPECT_FALSE(HttpClient::parse_chunk_size("4g").has_value());
    EXPECT_FALSE(HttpClient::parse_chunk_size("-4").has_value());
}

// The time limits turn a client that hangs into a failed test. The 16-byte cap lets short bodies
// overflow it: a 100-byte body must come back as 16 bytes with `truncated` set.
HttpOptions quick_options() {
    HttpOptions options;
    options.connect_timeout_ms = 2000;
    options.read_timeout_ms = 2000;
    options.total_timeout_ms = 5000;
    options.max_body = 16;
    return options;
}

HttpRequest request_to(const ScriptedHttpServer& server, const std::string& method = "GET") {
    HttpRequest request;
    request.host = "127.0.0.1";
    request.port = server.port();
    request.method = method;
    request.path = "/desc.xml";
    return request;
}

// One response a scripted server sends, and what the client must make of it.
struct ResponseCase {
    const char* name;
    // Sent with a pause between them, so that a line or a CR LF pair can be split over several
    // reads.
    std::vector<std::string> pieces;
    bool hold;  // the server keeps the connection open after the pieces
    const char* method;
    // When false, the `body` and `truncated` columns are not compared.
    bool ok;
    // Compared on failure too: 200 when the head parsed and the body then failed, 0 when no valid
    // head was read.
    int32_t status;
    std::string body;
    bool truncated;
    const char* log;  // a line the client must have written, or empty
};

TEST(HttpClient, ReadsResponsesAsTheirFramingSays) {
    // 20 bytes of start plus 40000 of filler, with no blank line, so the 32768-byte head cap is
    // passed before the head could end.
    const std::string head_bomb = "HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'a');
    // `hold` decides what may end a read. With it set the peer never closes, so a complete body
    // must end by its own framing and an incomplete one by the read time-out. Whole chunks are
    // kept or dropped: with a cap of 16, 6 + 6 = 12 fits and a third 6 would make 18, so 12 bytes
    // remain. In the wrap row, 4 + 0xFFFFFFFFFFFFFFFF would come to 3 in 64 bits and pass a plain
    // sum test.
    const ResponseCase rows[] = {
        {"length, complete", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true, "GET", true, 200, "hello",
         false, ""},
        {"length, peer closes early", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, false, "GET", true, 200,
         "abcd", true, ""},
        {"length, peer goes quiet", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, true, "GET", true, 200,
         "abcd", true, ""},
        {"no length, ends by close", {"HTTP/1.1 200 OK\r\n\r\n", "whole body"}, false, "GET", true, 200, "whole body",
         false, ""},
        {"no length, peer goes quiet", {"HTTP/1.1 200 OK\r\n\r\nsome"}, true, "GET", true, 200, "some", true, ""},
        {"head in pieces", {"HTTP/1.1 2", "00 OK\r\nContent-Len", "gth: 2\r", "\n\r\nok"}, false, "GET", true, 200,
         "ok", false, ""},
        {"length over the cap", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')}, false,
         "GET", true, 200, std::string(16, 'x'), true, ""},
        {"length past 64 bits", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" +
                                 std::string(40, 'x')},
         false, "GET", true, 200, std::string(16, 'x'), true, ""},
        {"no length over the cap", {"HTTP/1.1 200 OK\r\n\r\n" + std::string(40, 'y')}, false, "GET", true, 200,
         std::string(16, 'y'), true, ""},
        {"chunked with an extension", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n0\r\n\r\n"},
         true, "GET", true, 200, "abcd", false, ""},
        {"chunked in pieces", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nabc", "\r\n2\r\nde\r\n0",
                               "\r\n\r\n"},
         true, "GET", true, 200, "abcde", false, ""},
        {"chunked, stops at the last chunk that fits",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\naaaaaa\r\n6\r\nbbbbbb\r\n6\r\ncccccc\r\n0\r\n\r\n"},
         true, "GET", true, 200, "aaaaaabbbbbb", true, ""},
        // A size near 2^64 must not wrap the cap test and be taken as small.
        {"chunked, size that would wrap the cap",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nFFFFFFFFFFFFFFFF\r\nxyz"}, true, "GET",
         true, 200, "abcd", true, ""},
        {"chunked, peer closes inside a chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc"}, false, "GET", true, 200, "abc", true, ""},
        {"chunked, 17 hex digits", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000004\r\nabcd"},
         true, "GET", false, 200, "", false, ""},
        {"chunked, peer closes before a size line", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
         false, "GET", false, 200, "", false, ""},
        {"chunked, endless size line", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4", std::string(5000, ' ')},
         true, "GET", false, 200, "", false, "chunk-size line exceeds 4096 bytes"},
        {"HEAD reads no body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, true, "HEAD", true, 200, "", false,
         ""},
        {"204 reads no body", {"HTTP/1.1 204 None\r\nContent-Length: 100\r\n\r\n"}, true, "GET", true, 204, "", false,
         ""},
        {"any status is a response", {"HTTP/1.1 500 Internal\r\nContent-Length: 4\r\n\r\nfail"}, false, "POST", true,
         500, "fail", false, ""},
        {"status 99", {"HTTP/1.1 99 X\r\n\r\n"}, false, "GET", false, 0, "", false, "malformed HTTP response"},
        {"status 600", {"HTTP/1.1 600 X\r\n\r\n"}, false, "GET", false, 0, "", false, "malformed HTTP response"},
        {"not HTTP", {"SIP/2.0 200 OK\r\n\r\n"}, false, "GET", false, 0, "", false, "malformed HTTP response"},
        {"no complete head", {"HTTP/1.1 200 OK\r\n"}, false, "GET", false, 0, "", false,
         "no complete response headers (17 bytes read)"},
        {"head over its cap", {head_bomb}, true, "GET", false, 0, "", false, "response headers exceed 32768 bytes"},
    };
    for (const ResponseCase& row : rows) {
        SCOPED_TRACE(row.name);
        // One capture per row, so that a line logged for an earlier row cannot satisfy a later
        // one.
        LogCapture log;
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
            return ScriptedHttpServer::Reply{row.pieces, std::chrono::milliseconds(20), row.hold};
        });
        ASSERT_TRUE(server.ok());
        HttpOptions options = quick_options();
        // Well above the 20 ms between pieces, so split responses do not time out, yet short
        // enough that the rows with a quiet peer end soon.
        options.read_timeout_ms = 300;
        HttpResponse response;
        EXPECT_EQ(HttpClient::request(request_to(server, row.method), options, response), row.ok);
        EXPECT_EQ(response.status, row.status);
        if (row.ok) {
            EXPECT_EQ(text_of(response.body), row.body);
            EXPECT_EQ(response.truncated, row.truncated);
        }
        if (*row.log != 0) {
            EXPECT_NE(log.text().find(row.log), std::string::npos) << log.text();
        }
    }
}

// A peer that keeps sending a byte now and then never lets a read step time
// out; the limit on the whole response must end it.
TEST(HttpClient, ATrickleEndsAtTheTotalTimeLimit) {
    LogCapture log;
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    std::vector<std::string> pieces{start};
    // Forty bytes at 50 ms apart take about 2 s, far past the 500 ms total limit, while each gap
    // stays below the 300 ms read limit.
    for (int i = 0; i < 40; ++i) pieces.push_back("a");
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
        return ScriptedHttpServer::Reply{pieces, std::chrono::milliseconds(50), true};
    });
    HttpOptions options = quick_options();
    options.read_timeout_ms = 300;
    options.total_timeout_ms = 500;
    HttpResponse response;
    EXPECT_FALSE(HttpClient::request(request_to(server), options, response));
    const std::string text = log.text();
    const size_t at = text.find("no complete response headers (");
    ASSERT_NE(at, std::string::npos) << text;
    // The searched text is 30 characters long, so this parses the byte count right after the "(".
    const size_t read = std::stoul(text.substr(at + 30));
    // At least the first piece was read, but not the whole trickle: with a 20-byte start the count
    // lies in 20..59.
    EXPECT_GE(read, start.size());
    EXPECT_LT(read, start.size() + 40);
}

TEST(HttpClient, SendsTheRequestAsBuilt) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&) {
        return ScriptedHttpServer::Reply{{ScriptedHttpServer::response(200, "")}};
    });
    HttpRequest request = request_to(server, "POST");
    request.headers = "Content-Type: text/xml\r\n";
    // Six bytes counting the CR LF, which must reach the server as part of the body.
    request.body = test_support::bytes_of("<a/>\r\n");
    HttpResponse response;
    ASSERT_TRUE(HttpClient::request(request, quick_options(), response));
    // The server stores a request before it answers, so after a successful call the entry is
    // already there.
    const std::vector<ScriptedHttpServer::Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head, "POST /desc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nConnection: close\r\nContent-Type: text/xml\r\nContent-Length: 6");
    EXPECT_EQ(seen[0].body, "<a/>\r\n");
}

TEST(HttpClient, ConnectFailureAndUnsafeRequestLinesAreRefused) {
    LogCapture log;
    const uint16_t port = testing::unused_port();
    HttpRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    HttpResponse response;
    EXPECT_FALSE(HttpClient::request(request, quick_options(), response));
    EXPECT_NE(log.text().find("connect to 127.0.0.1:" + std::to_string(port) + " failed"), std::string::npos);

    // A server that would answer, so the refusal below can only come from the path and not from a
    // failed connection.
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&) {
        return ScriptedHttpServer::Reply{{ScriptedHttpServer::response(200, "")}};
    });
    request = request_to(server);
    // Sent as it stands, this path would end the request line early and put a second request on
    // the same connection.
    request.path = "/x HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET /y";
    EXPECT_FALSE(HttpClient::request(request, quick_options(), response));
    EXPECT_EQ(server.request_count(), 0u);
}

// With no time limits at all, only the wake signal or the cancel function
// can end a read of a peer that sends nothing.
TEST(HttpClient, WakeAndCancelAbandonAReadOfASilentPeer) {
    // Two of the 100 promised bytes arrive and the connection is then held open, which leaves the
    // client waiting inside the body.
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&) {
        return ScriptedHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"}, {}, true};
    });
    HttpOptions options = quick_options();
    options.read_timeout_ms = 0;
    options.total_timeout_ms = 0;

    WakeSignal wake;
    options.wake = &wake;
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wake.wake();
    });
    HttpResponse response;
    // A time-out here would give true with a truncated body; being woken must give false although
    // "ab" had arrived.
    EXPECT_FALSE(HttpClient::request(request_to(server), options, response));
    waker.join();
    // The status shows that the head had been read, so the wake ended a wait for the body.
    EXPECT_EQ(response.status, 200);

    // The signal stays raised once woken and would end the second request too, hiding whether
    // `cancel` works.
    options.wake = nullptr;
    std::atomic<bool> stop{false};
    // No bytes arrive to prompt another check; the client sees the flag because it cuts its waits
    // into slices of at most 200 ms.
    options.cancel = [&] { return stop.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_FALSE(HttpClient::request(request_to(server), options, response));
    canceller.join();
    // Both requests got through to the server, so neither failure was a refused connection.
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace libkvel
