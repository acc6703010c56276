/*
 * Assembles a call from its plan, runs it and takes it apart again. The constructor creates the
 * node, adds the planned services and hooks up their callbacks; create() then starts the node, so
 * events find the wiring complete. Connection events and namings from the DHT or rendezvous meet
 * in the membership record, and the owner hears joined once a peer is both connected and accepted.
 * A broken link is held as lost until the peer returns or is given up. member_mutex_ guards that
 * bookkeeping and is released before the owner's handlers run.
 */
#include "engine/src/call/call.h"
#include "engine/src/call/call_assembly.h"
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

// Loading the server list and learning new servers both take their time from here, so the two
// stamps share one clock and one unit.
int64_t wall_ticks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An explicit file wins. Otherwise a data folder "d" gives "d/servers", and with neither set the
// path stays empty.
std::string servers_path(const CallConfig& c) {
    if (!c.servers_file.empty() || c.data_folder.empty()) return c.servers_file;
    return c.data_folder + "/servers";
}

}  // namespace

// The initialisers run in the order the members are declared: config_ has to be filled before
// node_ and known_servers_ read it, and the plan below needs the id of the finished node.
Call::Call(CallConfig config, CallHandlers handlers)
    : config_(std::move(config)),
      handlers_(std::move(handlers)),
      node_(std::make_unique<libkvel::Node>(call_node_config(config_))),
      known_servers_(load_known_servers(servers_path(config_), config_.default_servers, wall_ticks())),
      playout_sync_(SteadyClock::instance(), config_.playout_sync) {
    // The parameter has been moved from by now; the settings are read from the member.
    const CallConfig& c = config_;
    if (c.output != nullptr) mixer_ = std::make_unique<AudioMixer>(*c.output);
    CallPlan plan = plan_call(c, node_->local_id(), known_servers_.known_servers());
    membership_ = std::make_unique<CallMembership>(plan.can_name);
    // A target given by id is named before anything can connect, so its connection is not held
    // back to wait for a naming.
    if (c.target && std::holds_alternative<libkvel::PeerId>(*c.target))
        membership_->named(std::get<libkvel::PeerId>(*c.target));

    // An event with a description is an offer; one without is a withdrawal, which needs just the
    // stream's id.
    stream_events_ = std::make_unique<StreamEvents>(
        [this](const libkvel::PeerId& peer, uint32_t id, const std::optional<StreamDescription>& offer) {
            return offer ? apply_offer(peer, *offer) : apply_gone(peer, id);
        });
    plan.media.is_member = [this](const libkvel::PeerId& peer) { return is_member(peer); };
    auto media_service = std::make_unique<MediaService>(session_handlers(), plan.media, 10'000);
    // The node takes ownership below. This plain pointer stays good while node_ exists, and
    // session() goes through it, so it must be set before the first use of session().
    media_service_ = media_service.get();
    // A publisher may have this member pass its streams on only to members,
    // and only within the member's own upload (none before it sends).
    media_service_->set_forward_check([this](const libkvel::PeerId& publisher, const libkvel::PeerId& target) {
        return is_member(publisher) && is_member(target);
    });
    media_service_->session().set_forward_upload(0);
    node_->add_subsystem(std::move(media_service));

    // Without a sink for share or camera the list stays empty and no codecs are announced. A given
    // decoder list replaces the detected one even when it is empty.
    if (c.share_sink || c.camera_sink) own_codecs_ = c.decoders ? *c.decoders : video_decoders();

    if (plan.has(CallService::FileTransfer)) {
        auto made = std::make_unique<libkvel::FileTransfer>(plan.files);
        // Taken before ownership moves to the node. The object itself does not move, so the file
        // exchange can keep using this reference while the node exists.
        libkvel::FileTransfer& transfer = *made;
        node_->add_subsystem(std::move(made));
        FileExchange::Handlers files;
        files.progress = [this](const FileId& id, uint64_t done, uint64_t total) {
            tell(handlers_.file_progress, id, done, total);
        };
        files.done = [this](const FileId& id, Result<std::string> path) { tell(handlers_.file_done, id, path); };
        file_exchange_ = std::make_unique<FileExchange>(transfer, session(), SteadyClock::instance(), c.files_folder,
                                                        [this] { return peers(); }, std::move(files));
    }

    if (c.identity_card) own_certificate_ = write_certificate(c.identity_card(node_->local_id()));
    // With neither codecs nor a certificate no presence is set here.
    if (!own_codecs_.empty() || !own_certificate_.empty()) {
        Presence own;
        for (uint8_t codec : own_codecs_) own.codecs.push_back(static_cast<Codec>(codec));
        own.certificate = own_certificate_;
        (void)session().set_presence(std::move(own));
    }

    if (plan.has(CallService::PortMapping))
        node_->add_subsystem(std::make_unique<libkvel::PortMappingService>(plan.port_mapping));
    if (plan.has(CallService::Dht)) {
        // Has to be set before the DHT settings are moved into the service on the next line.
        plan.dht.on_topic_peer = [this](const libkvel::PeerId& peer, const std::string&) { on_named(peer); };
        node_->add_subsystem(std::make_unique<libkvel::DhtDiscovery>(std::move(plan.dht)));
    }
    if (plan.has(CallService::Rendezvous)) {
        auto service = std::make_unique<libkvel::Rendezvous>(plan.rendezvous);
        // Stays null when the plan has no rendezvous; is_server() then answers false for each
        // peer.
        rendezvous_ = service.get();
        // A connected peer can turn out to be a server after it was reported as joined.
        // membership_ is asked directly because Call::is_member() answers false for anything the
        // rendezvous calls a server.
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
    }
    if (plan.has(CallService::HolePunch)) node_->add_subsystem(std::make_unique<libkvel::HolePunch>());
    if (plan.has(CallService::Relay)) node_->add_subsystem(std::make_unique<libkvel::Relay>(plan.relay));
    if (plan.has(CallService::PeerExchange))
        node_->add_subsystem(std::make_unique<libkvel::PeerExchange>(plan.peer_exchange));
    const bool reconnecting = plan.has(CallService::Reconnection);
    if (reconnecting) {
        auto service = std::make_unique<libkvel::ReconnectionService>(plan.reconnection);
        // Ends the lost state that on_peer_closed() began. Without this service nothing would end
        // it, which is why the closed handler is told whether reconnecting is on.
        service->on_given_up([this](const libkvel::PeerId& peer) { on_peer_not_back(peer); });
        node_->add_subsystem(std::move(service));
    }
    node_->add_connected_handler([this](const libkvel::Peer& peer) { on_peer_connected(peer); });
    node_->add_closed_handler([this, reconnecting](const libkvel::PeerId& peer, libkvel::CloseReason reason) {
        on_peer_closed(peer, reason, reconnecting);
    });
}

Result<std::unique_ptr<Call>> Call::create(CallConfig config, CallHandlers handlers) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<Call> call(new Call(std::move(config), std::move(handlers)));
    // On failure the returned error drops the call, and the full destructor runs on a node that
    // never started. The maintenance thread does not exist yet, hence the joinable() check there.
    if (!call->node_->start()) {
        KVEL_WARN(kCategory, "the node did not start");
        return ErrorCode::Unavailable;
    }
    const CallConfig& c = call->config_;
    std::string line = c.room ? "room" : "call";
    // Worked out again from the same configuration to learn whether the node listens; if not, the
    // log shows port 0.
    const libkvel::NodeConfig n = call_node_config(c);
    line += " started as " + call->node_->local_id().short_hex() + ", port " +
            std::to_string(n.enable_listen ? call->node_->listen_port() : 0);
    if (!c.dht) line += ", no DHT";
    if (!c.servers.empty()) {
        line += ", servers";
        for (const ServerAddress& s : c.servers) line += " " + format_hint(s);
    }
    KVEL_INFO(kCategory, line);
    if (c.target) {
        // An id or a room is not dialed here: the planned services look for it. Just a target
        // given as an address is dialed directly.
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
    // Started last, once nothing here can fail any more. The raw pointer survives the move of the
    // unique_ptr to the caller, and the destructor joins the thread before the object goes.
    if (c.camera_sink && c.max_cameras != 0) call->maintenance_ = std::jthread([raw = call.get()] { raw->maintain(); });
    return call;
}

Call::~Call() {
    // First of all, so that tell() drops whatever the threads still report while they are being
    // stopped.
    closing_.exchange(true);
    {
        // Set under the mutex: otherwise maintain() could test the flag, miss the notification and
        // sleep on until its deadline.
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stop_wake_.notify_all();
    if (maintenance_.joinable()) {
        maintenance_.request_stop();
        maintenance_.join();
    }
    // Its thread runs apply_offer() and apply_gone(), which act on the players, so it has to end
    // before the players are taken away below.
    stream_events_->stop();
    std::map<uint32_t, std::shared_ptr<Published>> publications;
    {
        std::lock_guard lock(publications_mutex_);
        // Moved out under the lock and stopped outside it, so stopping a publication does not hold
        // publications_mutex_.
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
            // The same pattern for the players: the lock covers the handover, and the players are
            // destroyed with the mutex free.
            std::lock_guard lock(players_mutex_);
            share_video = std::move(share_video_);
            share_sound = std::move(share_sound_);
            peer_players.swap(peer_players_);
            data = std::move(data_);
            retired = std::move(retired_data_);
        }
        retired.reset();
        data.reset();
        // Destroying a record keeps the order of Playing::reset(): the player is declared after
        // its mixer input and is therefore destroyed before it.
        peer_players.clear();
        share_sound.reset();
        share_video.reset();
    }
    node_->stop();
    // Goes after the node has stopped, since node events such as on_peer_closed() use it, but
    // while node_ still owns the file transfer it refers to.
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

// Recognises the connection made by dialing the configured address. A target given as id or room
// never matches, nor does a peer whose record or address is not available.
bool Call::is_target_dial(const libkvel::Peer& peer) const {
    const auto* target = config_.target ? std::get_if<ServerAddress>(&*config_.target) : nullptr;
    if (target == nullptr) return false;
    const std::optional<libkvel::PeerInfo> info = node_->find_peer(peer.id);
    return info && info->direction == 1 && info->address &&
           *info->address == libkvel::Address::from_host_port(target->host, target->port);
}

void Call::on_named(const libkvel::PeerId& peer) {
    if (closing() || is_server(peer)) return;
    // Connecting and naming can come in either order, and the second of the two reports the join.
    // A peer that connects unnamed is held back; when the DHT names it later, this returns true
    // and it is admitted. If the naming comes first, this returns false and on_peer_connected()
    // reports.
    if (!membership_->named(peer)) return;
    // Connected before it was named: what was held back goes out now.
    session().admit(peer);
    report_joined(peer);
}

void Call::on_peer_connected(const libkvel::Peer& peer) {
    if (is_server(peer.id)) return;
    // Must come before connected(), which would otherwise treat the dialed target as a peer nobody
    // has named.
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
        // erase() returns 1 for a member that was lost and 0 for a new one. The difference shows
        // just in the log; the owner gets joined in both cases.
        back = lost_.erase(peer) != 0;
    }
    KVEL_INFO(kCategory, peer.short_hex() << (back ? " is back" : " joined"));
    tell(handlers_.joined, peer);
}

void Call::on_peer_closed(const libkvel::PeerId& peer, libkvel::CloseReason reason, bool reconnecting) {
    if (is_server(peer)) return;
    // Read before closed() can change the answer.
    const bool member = membership_->is_member(peer);
    membership_->closed(peer);
    if (!member) {
        // Never reported; whatever it held here goes with its link.
        std::lock_guard lock(member_mutex_);
        members_.erase(peer);
        rename_logs_.erase(peer);
        return;
    }
    // A reset or a timeout counts as a broken link, and just while the reconnection service runs.
    // Other reasons mean the member has left.
    const bool lost =
        reconnecting && (reason == libkvel::CloseReason::PeerReset || reason == libkvel::CloseReason::IdleTimeout);
    {
        std::lock_guard lock(member_mutex_);
        if (lost) {
            // A lost member keeps its presence and rename log, so its last announced presence is
            // still there until it returns or is given up.
            lost_.insert(peer);
        } else {
            members_.erase(peer);
            rename_logs_.erase(peer);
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
        // A peer no longer in lost_ has already come back or was never lost, so left is not
        // reported for it.
        if (lost_.erase(peer) == 0) return;
        members_.erase(peer);
        rename_logs_.erase(peer);
    }
    KVEL_INFO(kCategory, peer.short_hex() << " did not come back");
    tell(handlers_.left, peer);
}

void Call::on_servers_told(const libkvel::PeerId& server, const std::vector<libkvel::Address>& addresses) {
    KVEL_DEBUG(kCategory, "server " << server.short_hex() << " told of " << addresses.size() << " other server(s)");
    std::vector<ServerAddress> learned;
    learned.reserve(addresses.size());
    // Kept by address and port alone; the id of the server that told of them is used just for the
    // log.
    for (const libkvel::Address& a : addresses) learned.push_back({a.ip.to_string(), a.port});
    known_servers_.learn_servers(learned, wall_ticks());
}

std::optional<DeviceCertificate> Call::identity_of(const libkvel::PeerId& peer) {
    const std::optional<Presence> presence = presence_of(peer);
    if (!presence) return std::nullopt;
    return check_certificate(libkvel::ByteView(presence->certificate.data(), presence->certificate.size()), peer);
}

bool Call::relayed(const libkvel::PeerId& peer) { return media_service_->is_relayed(peer); }

// ---- Maintenance ----

void Call::maintain() {
    std::unique_lock lock(stop_mutex_);
    for (;;) {
        // Counted from the end of the last tick, so a tick that takes 20 ms makes the next one
        // start about 220 ms after it did.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        stop_wake_.wait_until(lock, deadline, [&] { return stop_; });
        if (stop_) return;
        // The tick runs unlocked so the destructor can set stop_ meanwhile. The next wait then
        // sees the flag and returns at once, without another tick.
        lock.unlock();
        tick();
        lock.lock();
    }
}

}  // namespace tolvenbridge
