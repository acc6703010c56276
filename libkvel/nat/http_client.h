#pragma once

// A small blocking HTTP/1.1 client for talking to the home router: one TCP
// connection per request, plain HTTP only (no TLS, redirects, keep-alive,
// proxy or authentication). The router is not trusted: the head, each
// chunk-size line and the body are capped, every wait is bounded, and text
// that goes into the request line is checked for bytes that would split it.
// Logs under "http", at DEBUG only.

#include "libkvel/core/bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace libkvel {

class WakeSignal;

struct ParsedUrl {
    std::string scheme;      // lower case
    std::string host;        // without brackets
    uint16_t port = 80;      // 443 for https when the URL names none
    std::string path = "/";  // from the first "/" after the authority, query and fragment included
};

// Splits scheme://[userinfo@]host[:port][/path]. Fails on an empty host, a
// port that is not 1..65535 in decimal, an unclosed "[", and a host or path
// holding a byte of 0x20 or below or 0x7F: such a URL could smuggle a second
// line into the request.
std::optional<ParsedUrl> parse_url(std::string_view url);

// True when `text` holds no byte of 0x20 or below and no 0x7F.
bool is_request_line_safe(std::string_view text);

struct HttpRequest {
    std::string host;  // name or address literal, no brackets
    uint16_t port = 80;
    std::string method = "GET";
    std::string path = "/";  // empty is sent as "/"
    std::string headers;     // further header lines, each ending in CR LF, sent verbatim
    Bytes body;
};

struct HttpOptions {
    int32_t connect_timeout_ms = 10000;
    int32_t read_timeout_ms = 4000;    // per wait for more bytes; 0 or less: none
    int32_t total_timeout_ms = 10000;  // for the whole response; 0 or less: none
    size_t max_body = 0x40000;         // body bytes kept
    // Watched during every wait for response bytes; once woken the read is
    // abandoned as cancelled. Not watched while connecting.
    const WakeSignal* wake = nullptr;
    // Asked before every wait, and waits are cut into slices of at most 200 ms
    // so that it is asked again.
    std::function<bool()> cancel;
};

struct HttpResponse {
    int32_t status = 0;      // 0 until a status line was read
    Bytes body;              // de-chunked, at most max_body bytes
    bool truncated = false;  // cut at max_body, or ended early by the peer or a time-out
};

// What the head of a response says about its body.
struct ResponseHead {
    int32_t status = 0;
    int64_t content_length = -1;  // -1: none given
    bool chunked = false;
};

// How one step of reading more response bytes ended.
enum class ReadStep { Data, EndOfStream, TimedOut, Cancelled, SocketError };

class HttpClient {
public:
    static constexpr size_t kMaxHeadBytes = 32768;
    static constexpr size_t kMaxChunkLineBytes = 4096;
    static constexpr size_t kReadBytes = 4096;

    // One request on a connection of its own, blocking the caller. True when a
    // head arrived and parsed and the body was read as far as it goes (it may
    // be truncated); false on a connection, send, format or read failure,
    // cancel or wake-up. `response` is reset first.
    static bool request(const HttpRequest& request, const HttpOptions& options, HttpResponse& response);

    // The Host header's value: the host, bracketed when it holds a ":", and
    // ":port" unless the port is 80.
    static std::string host_header(const std::string& host, uint16_t port);
    // The whole request text as it goes on the wire.
    static std::string request_text(const HttpRequest& request);

    // Appends what arrived to `buffer`, at most kReadBytes at a time.
    using ReadMore = std::function<ReadStep(std::string& buffer)>;
    // Reads one response from `read_more` into `response` (which must be
    // fresh): the head, then the body by its framing, keeping at most
    // `max_body` body bytes. `method` only matters as "HEAD". Memory stays
    // within the head cap, one chunk-size line or `max_body`, plus one read.
    static bool read_response(const ReadMore& read_more, std::string_view method, size_t max_body,
                              HttpResponse& response);

    // The head without its closing blank line: status line 100..599 starting
    // "HTTP/", Content-Length (the first valid one wins; a value too large for
    // 64 bits counts as the largest), Transfer-Encoding holding "chunked".
    static std::optional<ResponseHead> parse_head(std::string_view head);
    // A chunk-size line without its CR LF: extensions after ";" ignored,
    // 1 to 16 hex digits after trimming spaces and tabs.
    static std::optional<uint64_t> parse_chunk_size(std::string_view line);
};

}  // namespace libkvel
