// What the owner asks of a running call besides its publications and
// players: members and their marks, presence, the own links, chat and files.

#include "engine/src/call/call.h"
#include "engine/src/call/member_marks.h"
#include "engine/src/call/own_addresses.h"
#include "engine/src/people/own_link.h"

#include "libkvel/net/local_addresses.h"

#include <chrono>
#include <utility>

namespace tolvenbridge {

std::vector<libkvel::PeerId> Call::lost_peers() const {
    std::lock_guard lock(member_mutex_);
    return {lost_.begin(), lost_.end()};
}

// The lost flag is copied out and the member mutex released before the node is asked for its path
// figures, so the two are never held up by each other here.
bool Call::is_reconnecting(const libkvel::PeerId& peer, int64_t age_us) const {
    bool lost;
    {
        std::lock_guard lock(member_mutex_);
        lost = lost_.contains(peer);
    }
    const auto now_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // A lost peer is judged by the flag alone, without asking the node. The current time is in
    // nanoseconds while the allowed age is in microseconds.
    return tolvenbridge::is_reconnecting(lost, lost ? std::nullopt : node_->path_stats(peer), now_ns, age_us);
}

std::vector<libkvel::PeerId> Call::speaking_peers(int64_t window_us) {
    // Read from the clock the players were built with, so that their last sounds can be compared
    // with it.
    const int64_t now = player_clock().now().time_since_epoch().count();
    std::vector<std::pair<libkvel::PeerId, std::optional<int64_t>>> last_sounds;
    {
        std::lock_guard lock(players_mutex_);
        for (const auto& [peer, players] : peer_players_)
            if (players.voice.player) last_sounds.emplace_back(peer, players.voice.player->stats().last_sound);
    }
    return tolvenbridge::speaking_peers(last_sounds, now, window_us);
}

std::optional<Presence> Call::presence_of(const libkvel::PeerId& peer) {
    // The session's answer comes first; the presence kept in the call's member list serves only
    // when the session has none.
    if (std::optional<Presence> presence = session().peer_presence(peer)) return presence;
    std::lock_guard lock(member_mutex_);
    if (auto it = members_.find(peer); it != members_.end()) return it->second;
    return std::nullopt;
}

Result<void> Call::set_presence(Presence presence) {
    // The owner's record never erases what the call itself announces.
    presence.codecs.clear();
    for (uint8_t codec : own_codecs_) presence.codecs.push_back(static_cast<Codec>(codec));
    presence.certificate = own_certificate_;
    return session().set_presence(std::move(presence));
}

std::vector<std::string> Call::own_addresses() const {
    const CallConfig& c = config_;
    DirectLinks direct{listens_for_links(c.listen, c.target, c.room), node_->listen_port(), c.bind_address};
    return tolvenbridge::own_addresses(own_call_link(c.target, c.room, c.findable, self_id(), c.servers), direct,
                                       libkvel::get_local_addresses());
}

Result<ChatMessage> Call::say(std::string text, std::vector<std::pair<ChatAttachment, std::string>> attachments) {
    // Checked before any file is shared, so a refused message leaves nothing behind. Plain text
    // passes without a file exchange.
    if (!attachments.empty() && !file_exchange_) return ErrorCode::Unavailable;
    std::vector<ChatAttachment> sent;
    sent.reserve(attachments.size());
    for (auto& [attachment, path] : attachments) {
        // Files are shared before the message goes out, so a member who asks for one as soon as it
        // reads the message finds it on offer.
        file_exchange_->share(attachment.file_id, std::move(path));
        sent.push_back(std::move(attachment));
    }
    // Wall clock time, because another machine reads it and a steady clock's count means nothing
    // there.
    const int64_t time =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return session().say(std::move(text), time, std::move(sent));
}

Result<void> Call::fetch_file(const ChatAttachment& attachment, const libkvel::PeerId& author) {
    if (!file_exchange_) return ErrorCode::Unavailable;
    file_exchange_->fetch(attachment, author);
    // Success means that the fetch was handed to the exchange, not that the file has arrived;
    // file_path is how the caller finds it afterwards.
    return {};
}

std::optional<std::string> Call::file_path(const FileId& id) {
    if (!file_exchange_) return std::nullopt;
    return file_exchange_->path_of(id);
}

void Call::hold_file(const FileId& id, std::string path) {
    // Without a file exchange the path is dropped silently, where fetch_file reports an error.
    if (file_exchange_) file_exchange_->share(id, std::move(path));
}

void Call::stop_fetching(const FileId& id) {
    if (file_exchange_) file_exchange_->stop(id);
}

}  // namespace tolvenbridge
