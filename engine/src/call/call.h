#pragma once

// A call: one node of its own with the media session and the services its
// configuration asks for, the bookkeeping that turns the node's events into
// its owner's joined, left and lost, the own publications, and the players
// of what the members send. Made by Call::create, ended by deleting it; the
// destructor stops every thread that enters the call before anything it
// uses goes away, and no callback reaches the owner once it has begun.

#include "engine/src/call/audio_player.h"
#include "engine/src/call/audio_publisher.h"
#include "engine/src/call/call_config.h"
#include "engine/src/call/call_membership.h"
#include "engine/src/call/stream_events.h"
#include "engine/src/call/call_stats.h"
#include "engine/src/call/data_player.h"
#include "engine/src/call/file_exchange.h"
#include "engine/src/call/lip_sync.h"
#include "engine/src/call/stream_slots.h"
#include "engine/src/call/video_player.h"
#include "engine/src/call/video_publisher.h"
#include "engine/src/call/voice_volumes.h"
#include "engine/src/devices/audio_mixer.h"
#include "engine/src/media/media_service.h"
#include "engine/src/people/known_servers.h"
#include "libkvel/net/close_reason.h"
#include "libkvel/node/node.h"
#include "libkvel/rendezvous/rendezvous.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tolvenbridge {

class Call {
public:
    // Unavailable when the node does not start.
    static Result<std::unique_ptr<Call>> create(CallConfig config, CallHandlers handlers);
    // Not from a thread of the call's own (reactor, maintenance, player,
    // publisher): it joins them.
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    MediaSession& session() { return media_service_->session(); }
    libkvel::Node& node() { return *node_; }
    const CallConfig& config() const { return config_; }
    // Connected members, servers and peers not yet admitted left out, in the
    // node's order.
    std::vector<libkvel::PeerId> peers() const;
    // The room's rule: servers are never members; where the call can name
    // its members, only those named count.
    bool is_member(const libkvel::PeerId& peer) const;
    // The member's certificate from its presence, only when it certifies
    // that very peer.
    std::optional<DeviceCertificate> identity_of(const libkvel::PeerId& peer);
    bool relayed(const libkvel::PeerId& peer);
    libkvel::PeerId self_id() const { return node_->local_id(); }
    // Members whose link broke and is dialed again, in id order.
    std::vector<libkvel::PeerId> lost_peers() const;
    // Lost, or the path has gone unanswered for at least age_us.
    bool is_reconnecting(const libkvel::PeerId& peer, int64_t age_us) const;
    // The session's, else the last one the member announced.
    std::optional<Presence> presence_of(const libkvel::PeerId& peer);
    // The own decoders and certificate replace the given ones.
    Result<void> set_presence(Presence presence);
    // The links under which others reach this call.
    std::vector<std::string> own_addresses() const;

    // Chat and files. Attachments need a files folder: unavailable without
    // one, and nothing is sent.
    Result<ChatMessage> say(std::string text, std::vector<std::pair<ChatAttachment, std::string>> attachments = {});
    Result<void> fetch_file(const ChatAttachment& attachment, const libkvel::PeerId& author);
    std::optional<std::string> file_path(const FileId& id);
    void hold_file(const FileId& id, std::string path);
    void stop_fetching(const FileId& id);

    // Listening. Whose share is played: nobody when empty.
    void watch(std::optional<libkvel::PeerId> member);
    void set_volume(const libkvel::PeerId& peer, float gain);
    void set_share_volume(float gain);
    // Members whose camera is decoded, in id order.
    std::vector<libkvel::PeerId> playing_peers();
    // Members whose voice was heard less than window_us ago, in id order.
    std::vector<libkvel::PeerId> speaking_peers(int64_t window_us);

    // Statistics, copied under the players mutex.
    std::optional<VideoReceiverSample> shared_video_sample();
    std::optional<AudioPlayerStats> shared_sound_stats();
    std::map<libkvel::PeerId, VideoReceiverSample, PeerOrder> camera_samples();
    std::map<libkvel::PeerId, AudioPlayerStats, PeerOrder> voice_stats();
    // The data player's, or the retired one's once its stream is gone.
    std::optional<DataPlayerStats> feed_stats();
    LipSyncStats sync_stats() { return playout_sync_.stats(); }
    std::optional<libkvel::PathStats> path_stats(const libkvel::PeerId& peer) const { return node_->path_stats(peer); }

    // Publications by slot: 1 share, 2 its sound, 3 camera, 4 voice. The
    // pointer stays valid until the slot is stopped.
    Result<AudioPublisher*> publish(std::unique_ptr<AudioSource> source, AudioPublisherConfig config);
    Result<VideoPublisher*> publish(std::unique_ptr<VideoSource> source, VideoPublisherConfig config);
    void stop_sending(uint32_t slot);
    Result<void> set_bitrate(uint32_t slot, uint32_t bits_per_second);
    Result<void> set_size_limit(uint32_t slot, uint32_t lines, bool automatic);
    Result<void> switch_source(uint32_t slot, std::unique_ptr<VideoSource> source);
    std::vector<PublicationSample> publication_samples();

    // One playing stream: a sound player's mixer input, the player, and what it plays.
    template <typename Player>
    struct Playing {
        std::unique_ptr<AudioMixer::Input> input;
        std::unique_ptr<Player> player;
        libkvel::PeerId peer;  // the member it plays for
        StreamDescription description;
        bool plays(const libkvel::PeerId& peer, uint32_t id) const;
        // The player goes before the mixer input it plays into; assigning
        // an empty record would free them the other way round.
        void reset() {
            player.reset();
            input.reset();
        }
    };
    struct PeerPlayers {
        Playing<AudioPlayer> voice;
        Playing<VideoPlayer> camera;
    };

private:
    struct Published;
    template <typename Source, typename Publisher>
    struct PublishedAs;

    friend struct CallTestAccess;
    Call(CallConfig config, CallHandlers handlers);
    SessionHandlers session_handlers();
    template <typename Source, typename Publisher, typename Config>
    Result<Publisher*> add(std::unique_ptr<Source> source, Config config);
    void on_sending_ended(uint32_t slot, const std::string& name, Result<void> result);

    // Node events.
    void on_peer_connected(const libkvel::Peer& peer);
    void on_peer_closed(const libkvel::PeerId& peer, libkvel::CloseReason reason, bool reconnecting);
    void on_peer_not_back(const libkvel::PeerId& peer);
    void on_servers_told(const libkvel::PeerId& server, const std::vector<libkvel::Address>& addresses);
    void on_named(const libkvel::PeerId& peer);
    void report_joined(const libkvel::PeerId& peer);
    bool is_server(const libkvel::PeerId& peer) const;
    bool is_target_dial(const libkvel::Peer& peer) const;

    using Deferred = std::vector<std::function<void()>>;
    // Players; each runs with the players mutex held.
    template <typename Player>
    void play(Playing<Player>& slot, const libkvel::PeerId& peer, const StreamDescription& description,
              Deferred& deferred);
    void play_stream(const libkvel::PeerId& peer, const StreamDescription& description, Deferred& deferred);
    void play_wanted_shares();
    bool wants_share_of(const libkvel::PeerId& peer) const;
    std::optional<libkvel::PeerId> target_peer() const;
    void exchange_sync(const libkvel::PeerId& peer);
    // Empty without a player or while the session has no figures of its
    // stream. The caller holds the players mutex.
    std::optional<VideoReceiverSample> video_sample(const Playing<VideoPlayer>& playing);
    void log_stopped(const libkvel::PeerId& peer, const StreamDescription& description) const;
    Clock& player_clock() const;

    // Session events.
    void on_stream_offered(const libkvel::PeerId& peer, const StreamDescription& description);
    void on_stream_gone(const libkvel::PeerId& peer, uint32_t id);
    // On the stream-events thread: what the offer or withdrawal does to the
    // players; true when it started, changed or stopped one.
    bool apply_offer(const libkvel::PeerId& peer, const StreamDescription& description);
    bool apply_gone(const libkvel::PeerId& peer, uint32_t id);
    void on_frame(const libkvel::PeerId& peer, EncodedFrame frame);
    void on_key_frame_request(uint32_t id);
    void on_bitrate(uint32_t id, uint32_t bits_per_second);
    // Hands the session the upload this member may spend on others: what
    // its own publications send now.
    void update_forward_upload();
    void on_presence(const libkvel::PeerId& peer, const Presence& presence);
    void on_chat(const ChatMessage& message);
    void on_file_asked(const libkvel::PeerId& peer, const FileId& id);
    void on_file_not_held(const libkvel::PeerId& peer, const FileId& id);

    void maintain();
    void tick();
    bool closing() const { return closing_.load(std::memory_order_acquire); }
    // Calls the owner's handler unless it is empty or the call is closing.
    template <typename Handler, typename... Args>
    void tell(const Handler& handler, Args&&... args) const {
        if (handler && !closing()) handler(std::forward<Args>(args)...);
    }

    CallConfig config_;
    CallHandlers handlers_;
    std::atomic<bool> closing_{false};
    std::unique_ptr<libkvel::Node> node_;
    MediaService* media_service_ = nullptr;
    libkvel::Rendezvous* rendezvous_ = nullptr;
    std::vector<uint8_t> own_codecs_;
    libkvel::Bytes own_certificate_;
    KnownServers known_servers_;
    std::unique_ptr<CallMembership> membership_;

    mutable std::mutex member_mutex_;
    std::set<libkvel::PeerId, PeerOrder> lost_;
    std::map<libkvel::PeerId, Presence, PeerOrder> members_;
    // When a member's rename was last logged, and the renames left out since.
    struct RenameLog {
        int64_t at = 0;
        bool logged = false;
        uint64_t left_out = 0;
    };
    static constexpr int64_t kRenameLogSpacing = 1'000'000;
    std::map<libkvel::PeerId, RenameLog, PeerOrder> rename_logs_;

    std::mutex publications_mutex_;
    std::map<uint32_t, std::shared_ptr<Published>> publications_;

    LipSync playout_sync_;
    std::unique_ptr<AudioMixer> mixer_;

    std::mutex players_mutex_;
    bool watch_chosen_ = false;
    ShareLimitStep limit_step_;
    std::optional<libkvel::PeerId> watched_;
    Playing<VideoPlayer> share_video_;
    Playing<AudioPlayer> share_sound_;
    std::map<libkvel::PeerId, PeerPlayers, PeerOrder> peer_players_;
    VoiceVolumes volumes_;
    float share_volume_ = 1.0f;
    Playing<DataPlayer> data_;
    std::unique_ptr<DataPlayer> retired_data_;
    // Offers and withdrawals, acted on off the reactor threads.
    std::unique_ptr<StreamEvents> stream_events_;

    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    bool stop_ = false;
    std::jthread maintenance_;

    std::unique_ptr<FileExchange> file_exchange_;
};

}  // namespace tolvenbridge
