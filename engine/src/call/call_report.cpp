/*
 * Turns the figures of a CallStats into text, either as aligned lines for a log or as titled rows
 * of label and value for a table. Both forms leave out the parts of the call that are absent and
 * draw on the same small formatting helpers, so their units and wording mostly agree. The line
 * form ends with the call as a whole, while the table begins with it. Nothing is kept between
 * calls: the stats are only read, and the caller gets fresh strings. Times come in as microseconds
 * and are shown as milliseconds.
 */
#include "engine/src/call/call_report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace tolvenbridge {
namespace {

// Formats like printf into a fixed buffer, so a result is at most 511 characters, and a formatting
// error gives an empty string. The attribute has the compiler check the arguments against the
// format; a std::string has to be passed as c_str().
[[gnu::format(printf, 1, 2)]] std::string text(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the length the whole text would have had, not what it wrote. For n = 600
    // only the 511 characters in the buffer are taken; for n = 511 everything fitted.
    return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

// Microseconds to milliseconds: 16,667 gives 16.667. An argument that is neither of the two 64-bit
// types, such as a plain int, is ambiguous between the overloads and needs a cast.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }
double ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

std::string size_text(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// Five viewers of whom two are relayed read "5 (2 relayed)"; with none relayed it is just "5".
std::string viewers_text(const SenderReport& r) {
    if (r.relayed_viewers != 0) return text("%" PRIu64 " (%" PRIu64 " relayed)", r.viewers, r.relayed_viewers);
    return std::to_string(r.viewers);
}

// The leading figure is the median.
std::string spread_text(const Histogram& h) {
    return text("%.1f ms (p95 %.1f, max %.1f)", ms(h.percentile(0.5)), ms(h.percentile(0.95)), ms(h.max()));
}

// The leading spaces belong to the text, so that video_line gets no stray gap when nothing is
// passed on.
std::string passing_on_text(const VideoReceiverReport& r) {
    if (r.passing_on == 0) return {};
    return text("  passing on to %" PRIu64 " at %s", r.passing_on, format_bitrate(r.passing_on_bitrate).c_str());
}

std::string peer_label(const char* label, const libkvel::PeerId& peer) {
    return std::string(label) + " " + peer.short_hex();
}

std::string counts_text(uint64_t a, uint64_t b, uint64_t c) {
    return text("%" PRIu64 ", %" PRIu64 ", %" PRIu64, a, b, c);
}

// The label is padded to 15 characters to line up with the other received streams. The temporary
// strings behind c_str() live until the return expression is done, by which time text has copied
// them.
std::string video_line(const std::string& label, const VideoReceiverReport& r) {
    const Histogram& f = r.frame_times.intervals();
    return text("%-15s %s %s  %3.0f fps  %s  decode %5.2f ms  frame %5.1f ms (p95 %5.1f, max %5.1f, jitter %4.1f)"
                "  buffer %3.0f ms  lost %" PRIu64 "  late %" PRIu64 "  dropped %" PRIu64 "%s%s  %s",
                label.c_str(), size_text(r.width, r.height).c_str(), r.decoder.c_str(), r.frame_rate,
                format_bitrate(r.bitrate).c_str(), ms(r.decode_time), ms(f.percentile(0.5)), ms(f.percentile(0.95)),
                ms(f.max()), ms(r.frame_times.mean_jitter()), ms(r.buffer), r.lost, r.late, r.dropped,
                passing_on_text(r).c_str(), r.sealed ? "  sealed" : "", quality_text(r.quality).c_str());
}

// What is called "concealed" here is the same made_up figure that sound_row lists as "Made up".
std::string sound_line(const std::string& label, const AudioReceiverReport& r) {
    return text("%-15s %s  %3.0f fps  delay %3.0f ms (target %3.0f)  lost %" PRIu64 "  late %" PRIu64
                "  fec %4.0f ms  concealed %4.0f ms  %s",
                label.c_str(), r.decoder.c_str(), r.frame_rate, ms(r.delay), ms(r.target_delay), r.lost, r.late,
                ms(r.fec), ms(r.made_up), quality_text(r.quality).c_str());
}

// Starts a row with its title and verdict; grade and reason have fields of their own and are not
// among the entries the callers add.
StatsRow row(std::string title, const Quality& q) {
    StatsRow r;
    r.title = std::move(title);
    r.grade = q.grade;
    r.reason = q.reason;
    return r;
}

StatsRow video_row(std::string title, const VideoReceiverReport& r) {
    // Not named row, which would hide the function of that name in its own initializer.
    StatsRow row_ = row(std::move(title), r.quality);
    auto& e = row_.entries;
    e.emplace_back("Size", size_text(r.width, r.height));
    e.emplace_back("Decoder", r.decoder);
    e.emplace_back("Frame rate", text("%.0f fps", r.frame_rate));
    e.emplace_back("Bitrate", format_bitrate(r.bitrate));
    e.emplace_back("Decode", format_ms(r.decode_time));
    e.emplace_back("Frame time", spread_text(r.frame_times.intervals()));
    e.emplace_back("Frame jitter", text("%.1f ms", ms(r.frame_times.mean_jitter())));
    e.emplace_back("Buffer", format_ms(r.buffer));
    e.emplace_back("Lost, late, dropped", counts_text(r.lost, r.late, r.dropped));
    // The table states both cases, where video_line mentions only a sealed stream.
    e.emplace_back("End to end", r.sealed ? "sealed" : "not sealed");
    if (r.passing_on != 0) {
        e.emplace_back("Passing on to", text("%" PRIu64 " viewers at %s", r.passing_on,
                                             format_bitrate(r.passing_on_bitrate).c_str()));
    }
    return row_;
}

StatsRow sound_row(std::string title, const AudioReceiverReport& r) {
    StatsRow row_ = row(std::move(title), r.quality);
    auto& e = row_.entries;
    e.emplace_back("Decoder", r.decoder);
    e.emplace_back("Frame rate", text("%.0f fps", r.frame_rate));
    e.emplace_back("Delay", text("%.0f ms (target %.0f)", ms(r.delay), ms(r.target_delay)));
    e.emplace_back("Lost, late", text("%" PRIu64 ", %" PRIu64, r.lost, r.late));
    e.emplace_back("Recovered by FEC", format_ms(r.fec));
    e.emplace_back("Made up", format_ms(r.made_up));
    return row_;
}

}  // namespace

// Gives "grade: reason", or the grade alone when there is no reason.
std::string quality_text(const Quality& quality) {
    std::string s(grade_name(quality.grade));
    if (!quality.reason.empty()) {
        s += ": ";
        s += quality.reason;
    }
    return s;
}

std::string format_bitrate(double bits_per_second) {
    char buffer[32];
    if (bits_per_second >= 1'000'000) {
        std::snprintf(buffer, sizeof buffer, "%.2f Mbit/s", bits_per_second / 1'000'000);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f kbit/s", bits_per_second / 1000);
    }
    return buffer;
}

std::string format_ms(int64_t us) { return text("%.1f ms", ms(us)); }

// One line for each item present, in a fixed order. The closing "call" line is unconditional, so
// the result is never empty.
std::vector<std::string> call_report(const CallStats& stats) {
    std::vector<std::string> lines;
    for (const SenderReport& s : stats.senders) {
        // Kind 1 is laid out as video, with size, source rate and keyframes; any other value takes
        // the shorter form for sound.
        if (s.kind == 1) {
            lines.push_back(text("sent %-10s %s %s%s  %3.0f fps (source %3.0f)  %s (aim %s)  encode %5.2f ms  viewers %s"
                                 "  skipped %" PRIu64 "  keyframes %" PRIu64 "  dropped %" PRIu64 "  %s",
                                 s.name.c_str(), size_text(s.width, s.height).c_str(), s.encoder.c_str(),
                                 s.gpu ? " (GPU)" : "", s.frame_rate, s.source_rate, format_bitrate(s.bitrate).c_str(),
                                 format_bitrate(s.aim).c_str(), ms(s.encode_time), viewers_text(s).c_str(), s.skipped,
                                 s.keyframes, s.dropped, quality_text(s.quality).c_str()));
        } else {
            lines.push_back(text("sent %-10s %s  %3.0f fps  %s  encode %5.2f ms  viewers %" PRIu64 "  dropped %" PRIu64
                                 "  %s",
                                 s.name.c_str(), s.encoder.c_str(), s.frame_rate, format_bitrate(s.bitrate).c_str(),
                                 ms(s.encode_time), s.viewers, s.skipped, quality_text(s.quality).c_str()));
        }
    }
    if (stats.pictures) lines.push_back(video_line("pictures", *stats.pictures));
    for (const auto& c : stats.cameras) lines.push_back(video_line(peer_label("camera", c.peer), c));
    if (stats.sound) lines.push_back(sound_line("sound", *stats.sound));
    for (const auto& v : stats.voices) lines.push_back(sound_line(peer_label("voice", v.peer), v));
    if (stats.feed) {
        const FeedReport& f = *stats.feed;
        lines.push_back(text("%-15s %s  lost %" PRIu64 "  late %" PRIu64 "  buffer %3.0f ms  %s", "feed",
                             format_bitrate(f.bitrate).c_str(), f.lost, f.late, ms(f.buffer),
                             quality_text(f.quality).c_str()));
    }
    // With no samples there are no percentiles worth showing. The "together" line below does not
    // depend on this one.
    if (stats.apart.count() != 0) {
        lines.push_back(text("%-15s %4.1f ms apart (p95 %4.1f, max %4.1f)", "in step", ms(stats.apart.percentile(0.5)),
                             ms(stats.apart.percentile(0.95)), ms(stats.apart.max())));
    }
    if (stats.together) lines.push_back(text("%-15s every viewer at %3.0f ms", "together", ms(*stats.together)));
    for (const PathReport& p : stats.paths) {
        // A bandwidth that is not exact is shown as a lower bound, such as ">= 5.00 Mbit/s". Loss
        // is a fraction, so 0.025 prints as 2.5%.
        lines.push_back(text("path %-10s %srtt %5.1f ms  bandwidth %s%s  queue %4.0f ms  loss %4.1f%%  expired %" PRIu64
                             "  repair %s  %s",
                             p.peer.short_hex().c_str(), p.relayed ? "relayed  " : "", ms(p.round_trip),
                             p.bandwidth_exact ? "" : ">= ", format_bitrate(static_cast<double>(p.bandwidth)).c_str(),
                             ms(p.queue), p.loss * 100, p.expired, format_bitrate(p.repair).c_str(),
                             quality_text(p.quality).c_str()));
    }
    lines.push_back(text("%-15s cpu %3.0f%%  %s", "call", stats.cpu, quality_text(stats.quality).c_str()));
    return lines;
}

std::string timed_report(const CallStats& stats, uint32_t seconds) {
    std::string out;
    bool first = true;
    for (const std::string& line : call_report(stats)) {
        // "[  12s] " is eight characters wide, and the later lines get eight spaces to stand under
        // the first. From 10,000 seconds on the stamp is one character wider and the first line
        // shifts.
        out += first ? text("[%4" PRIu32 "s] ", seconds) : std::string(8, ' ');
        first = false;
        out += line;
        out += '\n';
    }
    return out;
}

// Rows follow the order of call_report except that the call itself comes first. The first row is
// there even when nothing is sent or received.
std::vector<StatsRow> stats_table(const CallStats& stats) {
    std::vector<StatsRow> rows;
    rows.push_back(row("Call", stats.quality));
    rows.back().entries.emplace_back("CPU", text("%.0f%%", stats.cpu));

    for (const SenderReport& s : stats.senders) {
        StatsRow r = row("Sent: " + s.name, s.quality);
        // Refers into r, so all entries must be added before r is moved into rows.
        auto& e = r.entries;
        if (s.kind == 1) {
            std::string size = size_text(s.width, s.height);
            // A limit of 0 means none and adds no note, and the CPU remark appears only along with
            // a limit: "1280x720 (at most 720 lines, scaled by the CPU)".
            if (s.line_limit != 0) {
                size += text(" (at most %" PRIu32 " lines%s)", s.line_limit, s.cpu_scaled ? ", scaled by the CPU" : "");
            }
            e.emplace_back("Size", std::move(size));
            e.emplace_back("Encoder", s.encoder + (s.gpu ? " (GPU)" : ""));
            e.emplace_back("Frame rate", text("%.0f fps (source %.0f)", s.frame_rate, s.source_rate));
            std::string bitrate = format_bitrate(s.bitrate);
            // An aim of 0 is left out here, while the log line prints it regardless.
            if (s.aim != 0) bitrate += " (aim " + format_bitrate(s.aim) + ")";
            e.emplace_back("Bitrate", std::move(bitrate));
            e.emplace_back("Encode", format_ms(s.encode_time));
            e.emplace_back("Skipped, keyframes, dropped", counts_text(s.skipped, s.keyframes, s.dropped));
        } else {
            e.emplace_back("Encoder", s.encoder);
            e.emplace_back("Frame rate", text("%.0f fps", s.frame_rate));
            e.emplace_back("Bitrate", format_bitrate(s.bitrate));
            e.emplace_back("Encode", format_ms(s.encode_time));
            e.emplace_back("Dropped", std::to_string(s.skipped));
        }
        // Shared by both kinds, so a voice shows its relayed viewers here, though its log line
        // gives only the total.
        e.emplace_back("Viewers", viewers_text(s));
        rows.push_back(std::move(r));
    }
    if (stats.pictures) rows.push_back(video_row("Pictures", *stats.pictures));
    for (const auto& c : stats.cameras) rows.push_back(video_row(peer_label("Camera of", c.peer), c));
    if (stats.sound) rows.push_back(sound_row("Sound", *stats.sound));
    for (const auto& v : stats.voices) rows.push_back(sound_row(peer_label("Voice of", v.peer), v));
    if (stats.feed) {
        StatsRow r = row("Feed", stats.feed->quality);
        r.entries.emplace_back("Bitrate", format_bitrate(stats.feed->bitrate));
        r.entries.emplace_back("Lost, late", text("%" PRIu64 ", %" PRIu64, stats.feed->lost, stats.feed->late));
        r.entries.emplace_back("Buffer", format_ms(stats.feed->buffer));
        rows.push_back(std::move(r));
    }
    // One row covers both figures, and either is enough to bring it up; call_report gives them
    // separate lines. The in_step verdict is shown only here.
    if (stats.apart.count() != 0 || stats.together) {
        StatsRow r = row("In step", stats.in_step);
        if (stats.apart.count() != 0) r.entries.emplace_back("Apart", spread_text(stats.apart));
        if (stats.together) r.entries.emplace_back("Every viewer at", format_ms(*stats.together));
        rows.push_back(std::move(r));
    }
    for (const PathReport& p : stats.paths) {
        StatsRow r = row("Path to " + p.peer.short_hex(), p.quality);
        auto& e = r.entries;
        e.emplace_back("Way", p.relayed ? "relayed by a server" : "straight");
        // The cast is needed because format_ms takes a signed value.
        e.emplace_back("Round trip", format_ms(static_cast<int64_t>(p.round_trip)));
        // The parentheses make the choice of prefix come first; the std::string on the right then
        // turns the sum into a string.
        e.emplace_back("Bandwidth", (p.bandwidth_exact ? "" : ">= ") + format_bitrate(static_cast<double>(p.bandwidth)));
        e.emplace_back("Queue", format_ms(p.queue));
        e.emplace_back("Loss", text("%.1f%%", p.loss * 100));
        e.emplace_back("Expired", std::to_string(p.expired));
        e.emplace_back("Repair", format_bitrate(p.repair));
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace tolvenbridge
