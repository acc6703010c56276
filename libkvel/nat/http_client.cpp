/*
 * Sends one HTTP/1.1 request over a fresh TCP connection and collects the reply into a response
 * with a capped body. A request is checked, connected and sent as one block of text; the reply is
 * then pulled through a read callback that appends to a growing buffer, until the head is complete
 * and the body ends by chunk framing, length or close. The parsers work on text alone, while
 * timeouts, cancelling and wake-ups are dealt with in the socket reader behind that callback. A
 * body cut short by the cap, a timeout or an early close still counts as success but is marked
 * truncated.
 */
#include "libkvel/nat/http_client.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/wake_signal.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace libkvel {

namespace {

constexpr const char* kCat = "http";
// Bounds a single wait so that the time left, held in 64 bits, fits the int32_t passed to the
// receive call. A longer deadline is simply waited out in several rounds.
constexpr int64_t kLongestWaitMs = 3600000;
// With a cancel callback set, no wait is longer than this, which bounds how late a cancel is
// noticed while the peer is silent.
constexpr int64_t kCancelSliceMs = 200;

// Maps ASCII letters only, so header names and schemes compare the same under any locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only; saturates instead of wrapping.
int64_t saturating_decimal(std::string_view digits) {
    // Expects digits only, since other characters are not rejected here. Empty input gives 0, so
    // callers rule it out first where 0 would mislead.
    int64_t value = 0;
    for (char c : digits) {
        const int64_t d = c - '0';
        // Tested before multiplying, because signed overflow would be undefined. The test asks
        // whether value * 10 + d would pass the maximum.
        if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
        value = value * 10 + d;
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Such replies end at their headers even if they state a length, as a HEAD reply often does;
// waiting for that many bytes would stall until a timeout or close.
bool body_free(std::string_view method, int32_t status) {
    return method == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304;
}

// The chunked body from `pos` of `buffer` on. Consumed framing is dropped
// from the buffer as it goes, so a long run of small chunks costs no more
// memory than the body itself.
bool decode_chunked(const HttpClient::ReadMore& read_more, std::string& buffer, size_t pos, size_t max_body,
                    HttpResponse& response) {
    // Drops the head, so that from here on the buffer starts at a chunk-size line on each turn of
    // the loop.
    buffer.erase(0, pos);
    while (true) {
        size_t line_end = buffer.find("\r\n");
        while (line_end == std::string::npos) {
            if (buffer.size() > HttpClient::kMaxChunkLineBytes) {
                KVEL_DEBUG(kCat, "chunk-size line exceeds " << HttpClient::kMaxChunkLineBytes << " bytes");
                return false;
            }
            // The search resumes one byte back, as a read may end between CR and LF. With "1a\r"
            // buffered, it restarts at index 2 and finds the pair once "\n" arrives.
            const size_t searched = buffer.size() > 0 ? buffer.size() - 1 : 0;
            if (read_more(buffer) != ReadStep::Data) return false;
            line_end = buffer.find("\r\n", searched);
        }
        const std::optional<uint64_t> size = HttpClient::parse_chunk_size(std::string_view(buffer).substr(0, line_end));
        if (!size) return false;
        // The zero chunk ends the body. Trailer lines after it are left unread, which does no harm
        // as the connection is not reused.
        if (*size == 0) return true;
        // The body so far never exceeds the cap, so the subtraction cannot wrap.
        if (*size > max_body - response.body.size()) {
            // A chunk that would pass the cap is dropped whole, not cut to fit. With max_body 10
            // and 8 bytes held, a chunk of 5 exceeds the remaining 2, so the body stays at 8.
            response.truncated = true;
            return true;
        }
        buffer.erase(0, line_end + 2);
        const size_t chunk = static_cast<size_t>(*size);
        while (buffer.size() < chunk + 2) {
            const ReadStep step = read_more(buffer);
            if (step == ReadStep::Data) continue;
            if (step == ReadStep::Cancelled || step == ReadStep::SocketError) return false;
            // On a timeout or close, the part of the chunk that did arrive is kept. The minimum
            // matters when the data is complete and only the two bytes after it are missing, so
            // that a stray CR stays out of the body.
            const size_t have = std::min(buffer.size(), chunk);
            response.body.insert(response.body.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(have));
            response.truncated = true;
            return true;
        }
        response.body.insert(response.body.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(chunk));
        // The two bytes after the data are skipped unread, as many servers
        // get them wrong.
        buffer.erase(0, chunk + 2);
    }
}

// Reads from the connection: a step ends with data, the peer's close, the
// step's deadline, a cancel or wake-up, or an error.
class SocketReader {
public:
    SocketReader(SOCKET s, const HttpOptions& options) : socket_(s), options_(options) {
        if (options.total_timeout_ms > 0) {
            // Fixed once at construction, so all reads for one response share this limit.
            // Connecting and sending come earlier and do not count towards it.
            total_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.total_timeout_ms);
        }
    }

    ReadStep operator()(std::string& buffer) const {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline = total_deadline_;
        if (options_.read_timeout_ms > 0) {
            // The read timeout starts anew with each call, and the earlier of the two deadlines
            // applies. A zero or negative timeout sets no deadline.
            const Clock::time_point step = Clock::now() + std::chrono::milliseconds(options_.read_timeout_ms);
            if (!deadline || step < *deadline) deadline = step;
        }
        const SOCKET wake = options_.wake != nullptr ? options_.wake->handle() : INVALID_SOCKET;
        while (true) {
            if (options_.cancel && options_.cancel()) return ReadStep::Cancelled;
            // A negative wait stands for no deadline; it is replaced by a slice below if
            // cancelling has to be polled.
            int64_t wait_ms = -1;
            if (deadline) {
                const int64_t left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left < 1) return ReadStep::TimedOut;
                wait_ms = std::min(left, kLongestWaitMs);
            }
            if (options_.cancel) wait_ms = wait_ms < 0 ? kCancelSliceMs : std::min(wait_ms, kCancelSliceMs);
            ReceiveStatus status = ReceiveStatus::Ok;
            const Bytes got =
                receive_tcp_data(socket_, HttpClient::kReadBytes, static_cast<int32_t>(wait_ms), wake, &status);
            switch (status) {
                case ReceiveStatus::Ok:
                    buffer.append(got.begin(), got.end());
                    return ReadStep::Data;
                case ReceiveStatus::Closed:
                    return ReadStep::EndOfStream;
                case ReceiveStatus::Woken:
                    return ReadStep::Cancelled;
                case ReceiveStatus::Error:
                    return ReadStep::SocketError;
                // Only this wait has run out, perhaps a mere slice of the allowed time, so the
                // loop checks cancel and deadline again before deciding.
                case ReceiveStatus::Timeout:
                    break;
            }
        }
    }

private:
    SOCKET socket_;
    // Held by reference, so the options must outlive the reader.
    const HttpOptions& options_;
    std::optional<std::chrono::steady_clock::time_point> total_deadline_;
};

}  // namespace

// Rejects spaces, control characters and DEL. A space would split the request line into extra
// fields, and a CR LF would start a header line of its own. Empty text passes.
bool is_request_line_safe(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // the cast lets them through.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
    const size_t mark = url.find("://");
    if (url.size() <= 2 || mark == std::string_view::npos || mark < 1) return std::nullopt;
    ParsedUrl out;
    out.scheme = lowered(url.substr(0, mark));
    std::string_view authority = url.substr(mark + 3);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
        out.path = std::string(authority.substr(slash));
        authority = authority.substr(0, slash);
    }
    // Searched from the right and after the path is cut off, so an '@' in the path or in the user
    // info does not shift the host.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails: "fe80::1" splits at its first colon, leaving
        // ":1" as a port that is not all digits.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    if (!is_request_line_safe(host) || !is_request_line_safe(out.path)) return std::nullopt;
    out.host = std::string(host);
    out.port = out.scheme == "https" ? 443 : 80;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port_text.empty()) {
        if (!all_digits(port_text)) return std::nullopt;
        const int64_t port = saturating_decimal(port_text);
        if (port < 1 || port > 65535) return std::nullopt;
        out.port = static_cast<uint16_t>(port);
    }
    return out;
}

std::string HttpClient::host_header(const std::string& host, uint16_t port) {
    // A colon in the host means an IPv6 address, whose brackets parse_url removed; without them
    // the port could not be told apart.
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 80) out += ":" + std::to_string(port);
    return out;
}

std::string HttpClient::request_text(const HttpRequest& request) {
    std::string text;
    text += request.method;
    text += ' ';
    text += request.path.empty() ? "/" : request.path;
    text += " HTTP/1.1\r\nHost: ";
    text += host_header(request.host, request.port);
    // Asking the server to close lets a body without a length end at the close of the connection.
    text += "\r\nConnection: close\r\n";
    // Inserted as it stands, so the caller's headers must be complete lines, each ending in CR LF.
    text += request.headers;
    if (!request.body.empty()) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    text += "\r\n";
    text.append(request.body.begin(), request.body.end());
    return text;
}

std::optional<ResponseHead> HttpClient::parse_head(std::string_view head) {
    // The minimum turns "not found" into the end of the text, as a head may consist of the status
    // line alone.
    const size_t status_end = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, status_end);
    if (status_line.substr(0, 5) != "HTTP/") return std::nullopt;
    const size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view code = status_line.substr(space + 1);
    while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.remove_prefix(1);
    size_t digits = 0;
    while (digits < code.size() && code[digits] >= '0' && code[digits] <= '9') ++digits;
    const int64_t status = saturating_decimal(code.substr(0, digits));
    if (digits == 0 || status < 100 || status > 599) return std::nullopt;
    ResponseHead out;
    out.status = static_cast<int32_t>(status);
    size_t pos = status_end;
    while (pos < head.size()) {
        pos += 2;  // past the CR LF that ended the previous line
        if (pos > head.size()) break;
        const size_t end = std::min(head.find("\r\n", pos), head.size());
        const std::string_view line = head.substr(pos, end - pos);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lowered(trim_blanks(line.substr(0, colon)));
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (name == "content-length") {
            // The first valid length wins; later ones and malformed values are ignored. A huge
            // number saturates and is then caught by the body cap.
            if (out.content_length < 0 && all_digits(value)) out.content_length = saturating_decimal(value);
        } else if (name == "transfer-encoding") {
            if (lowered(value).find("chunked") != std::string::npos) out.chunked = true;
        }
    }
    return out;
}

std::optional<uint64_t> HttpClient::parse_chunk_size(std::string_view line) {
    line = trim_blanks(line.substr(0, line.find(';')));
    // Sixteen hex digits fill exactly 64 bits, so the shift below cannot lose any. "1a;x=y" loses
    // its extension and gives 26.
    if (line.empty() || line.size() > 16) return std::nullopt;
    uint64_t value = 0;
    for (char c : line) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}

// Returns false for a bad head, a cancel or a socket error, by which time the response may already
// hold a status or part of a body.
bool HttpClient::read_response(const ReadMore& read_more, std::string_view method, size_t max_body,
                               HttpResponse& response) {
    std::string buffer;
    size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) {
            KVEL_DEBUG(kCat, "response headers exceed " << kMaxHeadBytes << " bytes");
            return false;
        }
        if (read_more(buffer) != ReadStep::Data) {
            KVEL_DEBUG(kCat, "no complete response headers (" << buffer.size() << " bytes read)");
            return false;
        }
    }
    const std::optional<ResponseHead> head = parse_head(std::string_view(buffer).substr(0, head_end));
    if (!head) {
        KVEL_DEBUG(kCat, "malformed HTTP response");
        return false;
    }
    response.status = head->status;
    if (body_free(method, head->status)) return true;
    const size_t body_start = head_end + 4;
    if (head->chunked) return decode_chunked(read_more, buffer, body_start, max_body, response);

    // With max_body 1000, a stated length of 300 lowers the limit to 300, while 5000 leaves it at
    // 1000 and marks the body truncated at once.
    size_t limit = max_body;
    const bool has_length = head->content_length >= 0;
    if (has_length) {
        if (static_cast<uint64_t>(head->content_length) > max_body) {
            response.truncated = true;
        } else {
            limit = static_cast<size_t>(head->content_length);
        }
    }
    bool reached = true;
    // The subtraction cannot wrap, as the buffer already holds the blank line that ends the head.
    while (buffer.size() - body_start < limit) {
        const ReadStep step = read_more(buffer);
        if (step == ReadStep::Data) continue;
        if (step == ReadStep::Cancelled || step == ReadStep::SocketError) return false;
        // Without a length the peer's close is the body's proper end.
        if (step == ReadStep::TimedOut || has_length) response.truncated = true;
        reached = false;
        break;
    }
    // Without a length, a body that fills the cap may have gone on, so it counts as truncated even
    // if it was exactly that long.
    if (!has_length && reached) response.truncated = true;
    const size_t have = std::min(buffer.size() - body_start, limit);
    response.body.assign(buffer.begin() + static_cast<ptrdiff_t>(body_start),
                         buffer.begin() + static_cast<ptrdiff_t>(body_start + have));
    return true;
}

bool HttpClient::request(const HttpRequest& request, const HttpOptions& options, HttpResponse& response) {
    // Clears what an earlier use left behind, so a failure never shows an old status or body.
    response = HttpResponse{};
    if (!is_request_line_safe(request.method) || !is_request_line_safe(request.path) ||
        !is_request_line_safe(request.host)) {
        KVEL_DEBUG(kCat, "refusing a request line with control characters for " << escaped(request.host));
        return false;
    }
    const SOCKET s = create_tcp_client_socket(request.host, request.port, options.connect_timeout_ms);
    if (!is_valid_socket(s)) {
        KVEL_DEBUG(kCat, "connect to " << request.host << ":" << request.port << " failed");
        return false;
    }
    if (send_tcp_string(s, request_text(request)) < 0) {
        KVEL_DEBUG(kCat, "failed to send request to " << request.host << ":" << request.port);
        close_socket(s);
        return false;
    }
    const SocketReader reader(s, options);
    // The reader is passed by reference and used only during this call, while it and the socket
    // are still alive. The socket is closed afterwards whatever the result.
    const bool ok = read_response(std::cref(reader), request.method, options.max_body, response);
    close_socket(s);
    return ok;
}

}  // namespace libkvel
