#include "engine/src/call/call.h"
#include "engine/src/call/call_published.h"

#include "engine/src/devices/video_decoder.h"
#include "libkvel/core/logger.h"
#include "libkvel/dht/dht_discovery.h"
#include "libkvel/nat/hole_punch.h"
#include "libkvel/nat/port_mapping_service.h"
#include "libkvel/peers/peer_exchange.h"
#include "libkvel/peers/reconnection_service.h"
#include "libkvel/relay/relay.h"
#include "libkvel/transfer/file_transfer.h"

#include <chrono>
#include <utility>

namespace tolvenbridge {

namespace {

constexpr const char* kCategory = "call";

int64_t wall_ticks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string servers_path(const CallConfig& c) {
    if (!c.servers_file.empty() || c.data_folder.empty()) return c.servers_file;
    return c.data_folder + "/servers";
}

std::vector<libkvel::ServerSpec> specs_of(const std::vector<ServerAddress>& addresses) {
    std::vector<libkvel::ServerSpec> out;
    out.reserve(addresses.size());
    for (const ServerAddress& a : addresses) out.push_back({a.host, a.port});
    return out;
}

}  // namespace

Call::Call(CallConfig config, CallHandlers handlers)
    : config_(std::move(config)),
      handlers_(std::move(handlers)),
      node_(std::make_unique<libkvel::Node>(node_config())),
      known_servers_(load_known_servers(servers_path(config_), config_.default_servers, wall_ticks())),
      playout_sync_(SteadyClock::instance(), config_.playout_sync) {
    const CallConfig& c = config_;
    if (c.output != nullptr) mixer_ = std::make_unique<AudioMixer>(*c.output);

    MediaServiceConfig media;
    media.key_request_interval = 250'000;
    media.key_frame_interval = 200'000;
    media.receive_capacity = 128;
    media.clock = c.media_clock;
    media.forwarding = c.pass_on;
    media.server = false;
    media.sframe = true;
    media.is_member = [this](const libkvel::PeerId& peer) { return is_member(peer); };
    media.chat_history = 100;
    auto media_service = std::make_unique<MediaService>(session_handlers(), media, 10'000);
    media_service_ = media_service.get();
    node_->add_subsystem(std::move(media_service));

    if (c.share_sink || c.camera_sink) own_codecs_ = c.decoders ? *c.decoders : video_decoders();

    libkvel::FileTransfer* transfer = nullptr;
    if (!c.files_folder.empty()) {
        libkvel::FileTransferConfig files;
        // 64 KiB chunks, a 4 MiB window, four sender and writer threads,
        // verified: the record's own defaults.
        files.temp_dir = c.files_folder + "/.partial";
        auto made = std::make_unique<libkvel::FileTransfer>(files);
        transfer = made.get();
        node_->add_subsystem(std::move(made));
    }

    if (c.identity_card) own_certificate_ = write_certificate(c.identity_card(node_->local_id()));
    if (!own_codecs_.empty() || !own_certificate_.empty()) {
        Presence own;
        for (uint8_t codec : own_codecs_) own.codecs.push_back(static_cast<Codec>(codec));
        own.certificate = own_certificate_;
        (void)session().set_presence(std::move(own));
    }

    const bool looking =
        (c.target && (std::holds_alternative<libkvel::PeerId>(*c.target) || std::holds_alternative<RoomId>(*c.target))) ||
        c.findable;
    const bool relay_only = c.relay_only && !c.servers.empty();
    std::string stream_name;
    libkvel::RendezvousConfig rendezvous;
    rendezvous.servers = specs_of(c.servers);
    bool runs_dht = false;
    if (looking) {
        if (c.target && std::holds_alternative<RoomId>(*c.target)) {
            stream_name = room_topic(std::get<RoomId>(*c.target));
        } else if (c.target && std::holds_alternative<libkvel::PeerId>(*c.target)) {
            stream_name = "tolvenbridge/stream/" + std::get<libkvel::PeerId>(*c.target).to_hex();
        } else {
            stream_name = "tolvenbridge/stream/" + node_->local_id().to_hex();
        }
        if (c.dht && !relay_only) {
            node_->add_subsystem(std::make_unique<libkvel::PortMappingService>(libkvel::PortMappingConfig{true, true, true, 3600}));
            libkvel::DhtDiscoveryConfig dht;
            dht.port = 0;
            dht.data_folder = c.data_folder;
            dht.seed_folder = c.dht_folder;
            dht.topic = stream_name;
            for (const ServerAddress& seed : c.dht_seeds) dht.seeds.push_back({seed.host, seed.port});
            dht.search_interval = 10'000;
            dht.reannounce_interval = 600'000;
            dht.stun = true;
            dht.allow_private_addresses = c.allow_private_addresses;
            dht.on_topic_peer = [this](const libkvel::PeerId& peer, const std::string&) { on_named(peer); };
            node_->add_subsystem(std::make_unique<libkvel::DhtDiscovery>(std::move(dht)));
            runs_dht = true;
        }
        rendezvous.keys = {stream_name};
        if (c.known_server_count != 0 && !relay_only) {
            rendezvous.candidates = specs_of(known_servers_.known_servers());
            // Below 0 takes every known server.
            rendezvous.choose = c.known_server_count < 0 ? rendezvous.candidates.size()
                                                         : static_cast<uint64_t>(c.known_server_count);
        }
    }
    // Named members need someone to name them: a server the key is
    // registered with, or the DHT lookup of the stream name.
    const bool can_name = looking && (!rendezvous.servers.empty() || !rendezvous.candidates.empty() || runs_dht);
    membership_ = std::make_unique<CallMembership>(can_name);
    if (c.target && std::holds_alternative<libkvel::PeerId>(*c.target))
        membership_->named(std::get<libkvel::PeerId>(*c.target));

    if (looking || c.room) {
        rendezvous.relay_at_once = relay_only;
        auto service = std::make_unique<libkvel::Rendezvous>(rendezvous);
        rendezvous_ = service.get();
        rendezvous_->add_server_up_handler([this](const libkvel::PeerId& peer) {
            // Only a peer reported as a member is reported gone.
            if (membership_->is_member(peer)) tell(handlers_.left, peer);
        });
        rendezvous_->add_servers_handler(
            [this](const libkvel::PeerId& server, const std::vector<libkvel::Address>& addresses) {
                on_servers_told(server, addresses);
            });
        rendezvous_->add_told_of_handler([this](const libkvel::PeerId&, const libkvel::PeerId& peer) { on_named(peer); });
        node_->add_subsystem(std::move(service));
        if (!relay_only) node_->add_subsystem(std::make_unique<libkvel::HolePunch>());
        libkvel::RelayConfig relay;
        relay.upgrade_direct = !relay_only;
        node_->add_subsystem(std::make_unique<libkvel::Relay>(relay));
    }
    if (c.room) {
        libkvel::PeerExchangeConfig exchange;
        exchange.allow_loopback = c.allow_private_addresses;
        node_->add_subsystem(std::make_unique<libkvel::PeerExchange>(exchange));
    }
    const bool reconnecting = c.reconnect_window > 0;
    if (reconnecting) {
        libkvel::ReconnectionConfig reconnection;
        reconnection.max_attempts = 0;
        reconnection.lost_grace_ms = c.reconnect_window / 1000;
        reconnection.allow_loopback = c.allow_private_addresses;
        auto service = std::make_unique<libkvel::ReconnectionService>(reconnection);
        service->on_given_up([this](const libkvel::PeerId& peer) { on_peer_not_back(peer); });
        node_->add_subsystem(std::move(service));
    }
    node_->add_connected_handler([this](const libkvel::Peer& peer) { on_peer_connected(peer); });
    node_->add_closed_handler([this, reconnecting](const libkvel::PeerId& peer, libkvel::CloseReason reason) {
        on_peer_closed(peer, reason, reconnecting);
    });

    if (transfer != nullptr) {
        FileExchange::Handlers files;
        files.progress = [this](const FileId& id, uint64_t done, uint64_t total) {
            tell(handlers_.file_progress, id, done, total);
        };
        files.done = [this](const FileId& id, Result<std::string> path) { tell(handlers_.file_done, id, path); };
        file_exchange_ = std::make_unique<FileExchange>(*transfer, session(), SteadyClock::instance(), c.files_folder,
                                                        [this] { return peers(); }, std::move(files));
    }
}

libkvel::NodeConfig Call::node_config() const {
    const CallConfig& c = config_;
    libkvel::NodeConfig n;
    n.listen_port = c.port;
    const bool looks_for_someone =
        c.target && (std::holds_alternative<libkvel::PeerId>(*c.target) || std::holds_alternative<RoomId>(*c.target));
    n.enable_listen = c.listen || looks_for_someone || c.room;
    // Both transports, UDP first and TCP raced after 1200 ms, one reactor,
    // Noise XX: the record's own defaults.
    n.udp_idle_timeout_ms = static_cast<uint64_t>(c.node_timeout > 0 ? c.node_timeout / 1000 : 0);
    n.bind_address = c.bind_address;
    n.protocol = c.protocol;
    n.data_dir = c.data_folder;
    n.watch_network = c.watch_network;
    return n;
}

Result<std::unique_ptr<Call>> Call::create(CallConfig config, CallHandlers handlers) {
    std::unique_ptr<Call> call(new Call(std::move(config), std::move(handlers)));
    if (!call->node_->start()) {
        KVEL_WARN(kCategory, "the node did not start");
        return ErrorCode::Unavailable;
    }
    const CallConfig& c = call->config_;
    std::string line = c.room ? "room" : "call";
    const libkvel::NodeConfig n = call->node_config();
    line += " started as " + call->node_->local_id().short_hex() + ", port " +
            std::to_string(n.enable_listen ? call->node_->listen_port() : 0);
    if (!c.dht) line += ", no DHT";
    if (!c.servers.empty()) {
        line += ", servers";
        for (const ServerAddress& s : c.servers) line += " " + format_hint(s);
    }
    KVEL_INFO(kCategory, line);
    if (c.target) {
        if (const auto* peer = std::get_if<libkvel::PeerId>(&*c.target)) {
            KVEL_INFO(kCategory, "looking for " << peer->short_hex());
        } else if (std::holds_alternative<RoomId>(*c.target)) {
            KVEL_INFO(kCategory, "meeting the room's members");
        } else {
            const ServerAddress& a = std::get<ServerAddress>(*c.target);
            KVEL_INFO(kCategory, "dialing " << format_hint(a));
            call->node_->dial_host(a.host, a.port);
        }
    }
    if (c.camera_sink && c.max_cameras != 0) call->maintenance_ = std::jthread([raw = call.get()] { raw->maintain(); });
    return call;
}

Call::~Call() {
    closing_.exchange(true);
    {
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stop_wake_.notify_all();
    if (maintenance_.joinable()) {
        maintenance_.request_stop();
        maintenance_.join();
    }
    std::map<uint32_t, std::shared_ptr<Published>> publications;
    {
        std::lock_guard lock(publications_mutex_);
        publications.swap(publications_);
    }
    for (auto& [slot, published] : publications) published->stop();
    publications.clear();
    {
        Playing<VideoPlayer> share_video;
        Playing<AudioPlayer> share_sound;
        std::map<libkvel::PeerId, PeerPlayers, PeerOrder> peer_players;
        Playing<DataPlayer> data;
        std::unique_ptr<DataPlayer> retired;
        {
            std::lock_guard lock(players_mutex_);
            share_video = std::move(share_video_);
            share_sound = std::move(share_sound_);
            peer_players.swap(peer_players_);
            data = std::move(data_);
            retired = std::move(retired_data_);
        }
        retired.reset();
        data = {};
        peer_players.clear();
        share_sound = {};
        share_video = {};
    }
    node_->stop();
    file_exchange_.reset();
}

// ---- Membership and node events ----

bool Call::is_server(const libkvel::PeerId& peer) const {
    return rendezvous_ != nullptr && rendezvous_->is_server(peer);
}

bool Call::is_member(const libkvel::PeerId& peer) const {
    return !is_server(peer) && membership_->is_member(peer);
}

std::vector<libkvel::PeerId> Call::peers() const {
    std::vector<libkvel::PeerId> out;
    for (const libkvel::PeerId& id : node_->peer_ids())
        if (is_member(id)) out.push_back(id);
    return out;
}

bool Call::is_target_dial(const libkvel::Peer& peer) const {
    const auto* target = config_.target ? std::get_if<ServerAddress>(&*config_.target) : nullptr;
    if (target == nullptr) return false;
    const std::optional<libkvel::PeerInfo> info = node_->find_peer(peer.id);
    return info && info->direction == 1 && info->address &&
           *info->address == libkvel::Address::from_host_port(target->host, target->port);
}

void Call::on_named(const libkvel::PeerId& peer) {
    if (closing() || is_server(peer)) return;
    if (!membership_->named(peer)) return;
    // Connected before it was named: what was held back goes out now.
    session().admit(peer);
    report_joined(peer);
}

void Call::on_peer_connected(const libkvel::Peer& peer) {
    if (is_server(peer.id)) return;
    if (is_target_dial(peer)) membership_->named(peer.id);
    if (!membership_->connected(peer.id)) {
        KVEL_DEBUG(kCategory, peer.id.short_hex() << " connected; not a member until named");
        return;
    }
    report_joined(peer.id);
}

void Call::report_joined(const libkvel::PeerId& peer) {
    bool back;
    {
        std::lock_guard lock(member_mutex_);
        back = lost_.erase(peer) != 0;
    }
    KVEL_INFO(kCategory, peer.short_hex() << (back ? " is back" : " joined"));
    tell(handlers_.joined, peer);
}

void Call::on_peer_closed(const libkvel::PeerId& peer, libkvel::CloseReason reason, bool reconnecting) {
    if (is_server(peer)) return;
    const bool member = membership_->is_member(peer);
    membership_->closed(peer);
    if (!member) return;  // never reported
    const bool lost =
        reconnecting && (reason == libkvel::CloseReason::PeerReset || reason == libkvel::CloseReason::IdleTimeout);
    {
        std::lock_guard lock(member_mutex_);
        if (lost) {
            lost_.insert(peer);
        } else {
            members_.erase(peer);
        }
    }
    KVEL_INFO(kCategory, peer.short_hex() << (lost ? " lost (" : " left (") << libkvel::close_reason_name(reason) << ")"
                                          << (lost ? "; dialed again" : ""));
    if (file_exchange_) file_exchange_->left(peer);
    if (lost) {
        tell(handlers_.lost, peer);
    } else {
        tell(handlers_.left, peer);
    }
}

void Call::on_peer_not_back(const libkvel::PeerId& peer) {
    {
        std::lock_guard lock(member_mutex_);
        if (lost_.erase(peer) == 0) return;
        members_.erase(peer);
    }
    KVEL_INFO(kCategory, peer.short_hex() << " did not come back");
    tell(handlers_.left, peer);
}

void Call::on_servers_told(const libkvel::PeerId& server, const std::vector<libkvel::Address>& addresses) {
    KVEL_DEBUG(kCategory, "server " << server.short_hex() << " told of " << addresses.size() << " other server(s)");
    std::vector<ServerAddress> learned;
    learned.reserve(addresses.size());
    for (const libkvel::Address& a : addresses) learned.push_back({a.ip.to_string(), a.port});
    known_servers_.learn_servers(learned, wall_ticks());
}

std::optional<DeviceCertificate> Call::identity_of(const libkvel::PeerId& peer) {
    const std::optional<Presence> presence = session().peer_presence(peer);
    if (!presence) return std::nullopt;
    return check_certificate(libkvel::ByteView(presence->certificate.data(), presence->certificate.size()), peer);
}

bool Call::relayed(const libkvel::PeerId& peer) { return media_service_->is_relayed(peer); }

// ---- Maintenance ----

void Call::maintain() {
    std::unique_lock lock(stop_mutex_);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        stop_wake_.wait_until(lock, deadline, [&] { return stop_; });
        if (stop_) return;
        lock.unlock();
        tick();
        lock.lock();
    }
}

void Call::tick() {
    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard lock(players_mutex_);
        if (closing()) return;
        // The camera choice goes here: which members' cameras are decoded,
        // from the offered streams and the voice players' last sound.
    }
    for (auto& call : deferred) call();
}

}  // namespace tolvenbridge
