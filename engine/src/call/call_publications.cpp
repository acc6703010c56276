// A call's own publications, by slot, and the session events that are no
// player's: viewers' requests to the publications, presence, chat and file
// questions.

#include "engine/src/call/call.h"
#include "engine/src/call/call_published.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"

#include <utility>

namespace tolvenbridge {

namespace {
constexpr const char* kCategory = "call";
}  // namespace

// The config's type picks the overload, and both go through add into the same table of slots.
Result<AudioPublisher*> Call::publish(std::unique_ptr<AudioSource> source, AudioPublisherConfig config) {
    return add<AudioSource, AudioPublisher, AudioPublisherConfig>(std::move(source), std::move(config));
}

Result<VideoPublisher*> Call::publish(std::unique_ptr<VideoSource> source, VideoPublisherConfig config) {
    return add<VideoSource, VideoPublisher, VideoPublisherConfig>(std::move(source), std::move(config));
}

namespace {
// A voice is keyed by its stream number and a video by its id, yet both share one key space. A
// voice with stream 3 and a video with id 3 collide, and the second publish returns
// InvalidArgument.
uint32_t slot_of(const AudioPublisherConfig& config) { return config.stream; }
uint32_t slot_of(const VideoPublisherConfig& config) { return config.id; }
}  // namespace

// Enters the publication in the table first and starts it second, so a request that arrives during
// start already finds its slot. The returned pointer is borrowed: the publication owns the
// publisher, and the pointer dangles once stop_sending has removed the slot and the last shared
// pointer is gone.
template <typename Source, typename Publisher, typename Config>
Result<Publisher*> Call::add(std::unique_ptr<Source> source, Config config) {
    if (!source) return ErrorCode::InvalidArgument;
    // Read before config is moved into the publication on the next line.
    const uint32_t slot = slot_of(config);
    auto published = std::make_shared<PublishedAs<Source, Publisher>>(session(), std::move(source), std::move(config));
    const std::string name = published->name;
    Publisher* publisher = &published->publisher;
    Source* held = published->source.get();
    {
        std::lock_guard lock(publications_mutex_);
        // A taken slot keeps its present publication; the new one, with its source, is destroyed
        // on return without having been started.
        if (!publications_.emplace(slot, published).second) return ErrorCode::InvalidArgument;
    }
    // The callback carries copies of slot and name rather than the shared pointer, so a publisher
    // that stores it does not keep its own publication alive. It does hold a bare this, so it must
    // not run after the Call is gone.
    auto on_end = [this, slot, name](Result<void> result) { on_sending_ended(slot, name, std::move(result)); };
    // Started with the mutex released, since it is a plain std::mutex and anything start leads to
    // that looks up a slot would lock it again.
    Result<void> started = publisher->start(*held, std::move(on_end));
    if (!started) {
        KVEL_WARN(kCategory, "cannot send " << name << " " << slot << ": " << error_name(started.error()));
        // Takes the entry out again, so the slot is free for another attempt, and brings the
        // upload figure up to date.
        stop_sending(slot);
        return started.error();
    }
    KVEL_INFO(kCategory, "sending " << name << " " << slot);
    update_forward_upload();
    return publisher;
}

// Must be called without publications_mutex_, which it locks itself. A voice at 64,000 and a video
// at 2,500,000 bits a second give 2,564,000; an empty table gives 0.
void Call::update_forward_upload() {
    // What this member sends of its own is what it has shown it can send:
    // streams passed on for others, at a publisher's request, fit inside it.
    uint64_t own = 0;
    std::lock_guard lock(publications_mutex_);
    for (const auto& [slot, published] : publications_) own += published->bitrate();
    // Still under the lock, so that of two concurrent updates the one with the older sum cannot
    // reach the session last.
    session().set_forward_upload(own);
}

// Of two concurrent calls for one slot, only the one that finds the entry stops it; the other
// returns quietly, as for an unknown slot.
void Call::stop_sending(uint32_t slot) {
    std::shared_ptr<Published> published;
    {
        std::lock_guard lock(publications_mutex_);
        auto it = publications_.find(slot);
        if (it == publications_.end()) return;
        published = std::move(it->second);
        publications_.erase(it);
    }
    KVEL_INFO(kCategory, "no longer sending " << published->name << " " << slot);
    // Runs outside the mutex, so key frame and bitrate requests for other slots need not wait for
    // it. The local pointer keeps the publication alive until this returns.
    published->stop();
    update_forward_upload();
}

namespace {
// Returns a copy of the shared pointer, or null for an unknown slot. The copy lets the caller work
// on the publication after the lock is gone, even if stop_sending erases the entry meanwhile.
template <typename Map>
typename Map::mapped_type find_slot(std::mutex& mutex, Map& map, uint32_t slot) {
    std::lock_guard lock(mutex);
    auto it = map.find(slot);
    return it == map.end() ? nullptr : it->second;
}
}  // namespace

// A voice's slot also gives InvalidArgument, because only the video publication overrides the
// setter. For a video, 0 changes nothing and still succeeds.
Result<void> Call::set_bitrate(uint32_t slot, uint32_t bits_per_second) {
    const auto published = find_slot(publications_mutex_, publications_, slot);
    if (!published) return ErrorCode::InvalidArgument;
    return published->set_bitrate(bits_per_second);
}

Result<void> Call::set_size_limit(uint32_t slot, uint32_t lines, bool automatic) {
    const auto published = find_slot(publications_mutex_, publications_, slot);
    if (!published) return ErrorCode::InvalidArgument;
    return published->set_size_limit(lines, automatic);
}

Result<void> Call::switch_source(uint32_t slot, std::unique_ptr<VideoSource> source) {
    if (!source) return ErrorCode::InvalidArgument;
    const auto published = find_slot(publications_mutex_, publications_, slot);
    if (!published) return ErrorCode::InvalidArgument;
    // Passed by reference and swapped on success, so afterwards source holds the previous source,
    // which is destroyed on return, once the publisher has left it. On failure it still holds the
    // new one, and the publication keeps what it had.
    const Result<void> switched = published->switch_source(source);
    if (!switched) {
        KVEL_WARN(kCategory, "cannot switch " << published->name << " " << slot << ": " << error_name(switched.error()));
        return switched;
    }
    KVEL_INFO(kCategory, "sending " << published->name << " " << slot << " from another source");
    return {};
}

// Only reports the end. The entry stays in the table, so the slot cannot be published to again
// until stop_sending removes it.
void Call::on_sending_ended(uint32_t slot, const std::string& name, Result<void> result) {
    if (result) {
        KVEL_INFO(kCategory, name << " " << slot << " ended");
    } else {
        KVEL_WARN(kCategory, name << " " << slot << " failed: " << error_name(result.error()));
    }
    tell(handlers_.sending_ended, static_cast<unsigned>(slot), result);
}

std::vector<PublicationSample> Call::publication_samples() {
    // Held across the session calls below too, so the set of publications cannot change halfway
    // through the samples.
    std::lock_guard lock(publications_mutex_);
    std::vector<PublicationSample> out;
    out.reserve(publications_.size());
    for (const auto& [slot, published] : publications_) {
        PublicationSample sample;
        sample.slot = slot;
        sample.name = published->name;
        sample.sender = published->stats();
        // A slot the session has no stream for gets zeroed or default figures instead of being
        // left out.
        sample.stream = session().outgoing_stream_stats(slot).value_or(OutgoingStreamStats{});
        for (const libkvel::PeerId& viewer : session().stream_viewers(slot))
            if (relayed(viewer)) ++sample.relayed_viewers;
        out.push_back(std::move(sample));
    }
    return out;
}

// ---- Session events ----

SessionHandlers Call::session_handlers() {
    // Each handler captures a bare this, so the session must stop calling them before the Call is
    // destroyed.
    SessionHandlers h;
    h.stream_offered = [this](const libkvel::PeerId& p, const StreamDescription& d) { on_stream_offered(p, d); };
    h.stream_gone = [this](const libkvel::PeerId& p, uint32_t id) { on_stream_gone(p, id); };
    h.frame = [this](const libkvel::PeerId& p, EncodedFrame f) { on_frame(p, std::move(f)); };
    h.key_frame_request = [this](uint32_t id) { on_key_frame_request(id); };
    h.bitrate = [this](uint32_t id, uint32_t bits) { on_bitrate(id, bits); };
    h.presence = [this](const libkvel::PeerId& p, const Presence& presence) { on_presence(p, presence); };
    h.chat = [this](const ChatMessage& m) { on_chat(m); };
    h.file_asked = [this](const libkvel::PeerId& p, const FileId& id) { on_file_asked(p, id); };
    h.file_not_held = [this](const libkvel::PeerId& p, const FileId& id) { on_file_not_held(p, id); };
    return h;
}

// Both only reach the publisher's own state, under the publications mutex.
void Call::on_key_frame_request(uint32_t id) {
    std::lock_guard lock(publications_mutex_);
    // An unknown id is ignored, as a viewer's request may arrive after the stream was stopped. A
    // voice ignores it through the empty base method.
    if (auto it = publications_.find(id); it != publications_.end()) it->second->request_key_frame();
}

void Call::on_bitrate(uint32_t id, uint32_t bits_per_second) {
    {
        std::lock_guard lock(publications_mutex_);
        if (auto it = publications_.find(id); it != publications_.end()) it->second->limit_bitrate(bits_per_second);
    }
    // Outside the block above, because update_forward_upload locks the same mutex and would
    // deadlock inside it.
    update_forward_upload();
}

void Call::on_presence(const libkvel::PeerId& peer, const Presence& presence) {
    // Only a member's presence is kept: an outsider's would stay for good.
    if (!is_member(peer)) return;
    bool log_it = false;
    uint64_t left_out = 0;
    {
        std::lock_guard lock(member_mutex_);
        auto [it, added] = members_.try_emplace(peer);
        // Compared before the next line overwrites the old name. A first presence with an empty
        // name is not a rename.
        const bool renamed = added ? !presence.name.empty() : it->second.name != presence.name;
        it->second = presence;
        if (renamed) {
            // A member renaming itself without end gets a line a second,
            // which counts the renames it left out.
            RenameLog& renames = rename_logs_[peer];
            const int64_t at = SteadyClock::instance().now().time_since_epoch().count();
            // The logged flag lets the first rename through whatever the clock reads. If two more
            // follow within the spacing, left_out reaches 2, and the next one after it is logged
            // with "(2 renames before it not logged)".
            if (renames.logged && at - renames.at < kRenameLogSpacing) {
                ++renames.left_out;
            } else {
                log_it = true;
                left_out = std::exchange(renames.left_out, 0);
                renames.at = at;
                renames.logged = true;
            }
        }
    }
    if (log_it) {
        KVEL_INFO(kCategory, peer.short_hex() << " is \"" << libkvel::escaped(presence.name) << "\""
                                              << (left_out != 0 ? " (" + std::to_string(left_out) +
                                                                       " renames before it not logged)"
                                                                 : std::string()));
    }
    // Told for every presence of a member, renamed or not, and after member_mutex_ is released, so
    // a handler may call into code that takes it.
    tell(handlers_.presence, peer, presence);
}

void Call::on_chat(const ChatMessage& message) { tell(handlers_.chat, message); }

void Call::on_file_asked(const libkvel::PeerId& peer, const FileId& id) {
    if (file_exchange_) {
        file_exchange_->asked(peer, id);
    } else {
        // Without a file exchange the peer still gets an answer.
        session().say_no_file(peer, id);
    }
}

void Call::on_file_not_held(const libkvel::PeerId& peer, const FileId& id) {
    if (file_exchange_) file_exchange_->none(peer, id);
}

template <typename Player>
bool Call::Playing<Player>::plays(const libkvel::PeerId& member, uint32_t id) const {
    // Ids are compared together with the member, since two members may use the same id.
    return player != nullptr && peer == member && description.id == id;
}

// The member template above is defined in a .cpp, so other translation units link against these
// instantiations. A further player type needs its own line here.
template struct Call::Playing<AudioPlayer>;
template struct Call::Playing<VideoPlayer>;
template struct Call::Playing<DataPlayer>;

}  // namespace tolvenbridge
