/*
 * Takes a call from its configuration to a running one and swaps its devices afterwards. start()
 * builds the voice channel and the speaker first, because the engine's Call is given a plain
 * pointer to the speaker, then creates the Call, applies the stored volumes, fills the invites and
 * finally lets talk() open the microphone. Engine callbacks change the controller only through
 * post(), which queues a task with the call's generation for runIfCurrent() to compare with
 * call_generation_. Picture frames take a shorter way, straight into shared holders. Later changes
 * go through openSpeaker() and openMicrophone() on the same call.
 */
#include "app/controllers/call_controller.h"

#include "app/controllers/environment.h"
#include "app/controllers/pictures.h"
#include "app/shell/cue_player.h"
#include "engine/src/call/call.h"
#include "engine/src/call/publishing.h"
#include "engine/src/call/voice_channel.h"
#include "engine/src/core/clock.h"
#include "engine/src/devices/device_handles.h"
#include "engine/src/devices/switchable_output.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"

#include <QMetaObject>

#include <chrono>

// Starting a call: the configuration completed, the voice path and the
// speaker built, the engine's callbacks turned into tasks of the GUI
// thread that run only while their call is the current one, the invites.

namespace tolvenbridge::app {

namespace {

// Counts the characters of the prefix, 12 for the name, 3 for "://" and 2 for "r/", and must
// change together with the literal tested in fillInvites().
constexpr size_t kSchemePrefix = 17;  // "tolvenbridge://r/"

// An empty id means the default device was left selected. A device without a name is shown by its
// id, so the log line still tells which one it was.
QString device_text(const QString& id, const QString& name) {
    if (id.isEmpty()) return QStringLiteral("the default");
    return QLatin1Char('"') + (name.isEmpty() ? id : name) + QLatin1Char('"');
}

// Success becomes an empty string, so an outcome can be carried to the GUI thread as plain text
// and still be told from a failure.
QString error_text(const Result<void>& result) {
    return result ? QString() : QString::fromLatin1(error_name(result.error()));
}

}  // namespace

// Queues the task even when called on the controller's own thread, so a callback never runs
// controller code inside an engine call.
void CallController::post(uint64_t generation, std::function<void()> task) {
    // The functor owns the task: whether it runs, is dropped unrun for an
    // old generation, or is dropped with a controller that went first, the
    // task is destroyed with it.
    QMetaObject::invokeMethod(
        this, [this, generation, task = std::move(task)] { runIfCurrent(generation, task); }, Qt::QueuedConnection);
}

void CallController::runIfCurrent(uint64_t generation, const std::function<void()>& task) {
    // Compared when the task runs, not when it is posted. A task queued by call 3 that is reached
    // after start() has raised the counter to 4 is dropped, so it cannot change the newer call's
    // state.
    if (generation == call_generation_ && task) task();
}

// Builds the engine's callbacks for one call. Each captures the generation by value and copies or
// converts its arguments before posting, since the references it receives need not outlive the
// callback.
CallHandlers CallController::handlers(uint64_t generation) {
    CallHandlers h;
    h.joined = [this, generation](const libkvel::PeerId& peer) {
        post(generation, [this, peer] { peerJoined(peer); });
    };
    h.left = [this, generation](const libkvel::PeerId& peer) {
        post(generation, [this, peer] { peerLeft(peer); });
    };
    h.lost = [this, generation](const libkvel::PeerId&) { post(generation, [this] { refreshMembers(); }); };
    h.stream_started = [this, generation](const libkvel::PeerId& peer, const StreamDescription& description,
                                          Result<void> result) {
        const bool video = std::holds_alternative<VideoInfo>(description.format);
        // Sound that started well needs no action here; sound that failed goes on, with its error
        // text, as a video stream does in either case.
        if (!video && result) return;
        QString hex = QString::fromStdString(peer.to_hex());
        QString name = QString::fromStdString(description.name);
        QString error = error_text(result);
        // The stream's name alone separates the two kinds of picture: "camera" is a camera, and
        // any other name counts as a share.
        const bool share = description.name != "camera";
        post(generation, [this, hex, error, name, share] { streamOffered(hex, error, name, share); });
    };
    h.stream_gone = [this, generation](const libkvel::PeerId& peer, const StreamDescription& description) {
        // Unlike the start, where a failed sound stream is passed on, the end of a sound stream is
        // ignored.
        if (!std::holds_alternative<VideoInfo>(description.format)) return;
        QString hex = QString::fromStdString(peer.to_hex());
        const bool share = description.name != "camera";
        post(generation, [this, hex, share] { streamGone(hex, share); });
    };
    h.presence = [this, generation](const libkvel::PeerId& peer, const Presence& presence) {
        QString hex = QString::fromStdString(peer.to_hex());
        post(generation, [this, hex, presence] { presenceReceived(hex, presence); });
    };
    h.chat = [this, generation](const ChatMessage& message) {
        post(generation, [this, message] { chatReceived(message); });
    };
    h.file_progress = [this, generation](const std::array<uint8_t, 32>& id, uint64_t done, uint64_t) {
        post(generation, [this, id, done] {
            // The state is built inside the task, so chat_ is touched only on the GUI thread. The
            // total, the callback's last argument, is not used.
            AttachmentState state;
            state.status = AttachmentState::Fetching;
            state.done = done;
            chat_.setAttachmentState(FileId{id}, state);
        });
    };
    h.file_done = [this, generation](const std::array<uint8_t, 32>& id, Result<std::string> result) {
        post(generation, [this, id, result] { fileFetched(FileId{id}, result); });
    };
    h.sending_ended = [this, generation](unsigned slot, Result<void> result) {
        QString error = error_text(result);
        post(generation, [this, slot, error] { publishEnded(slot, error); });
    };
    return h;
}

// Replaces what is left of the previous call and starts a new one in the given state. If the
// engine refuses the configuration, the room is left with a notice and state_ is never set to the
// new value.
void CallController::start(CallConfig config, State state) {
    stopMicTest();
    current_room_ = config.target;
    room_link_.clear();
    // A room link is made only when the target is a room and no group link stands for it already.
    if (current_room_ && group_link_.isEmpty()) {
        room_link_ = QString::fromStdString(format_room_link_with_hints(RoomLink{*current_room_, room_hints_}));
    }
    showNotice(QString());
    chat_.clear();
    cleanChatFolder();
    applied_gains_.clear();
    peer_cards_.clear();
    sent_presence_.reset();

    // These fields are set here whatever the caller put in them. The folder for the DHT and the
    // identity card are added only when the people service exists; the card's callback keeps a
    // plain pointer to that service, which must outlive its use.
    config.data_folder.clear();
    config.findable = false;
    config.room = true;
    if (people_ && people_->service()) {
        People* people = people_->service();
        config.dht_folder = people->logic().home_path();
        config.identity_card = [people](const libkvel::PeerId& self) { return people->logic().certify_device(self); };
    }

    // Raised before the callbacks are made: from here on, tasks still queued by the previous call
    // are stale.
    const uint64_t generation = ++call_generation_;

    in_call_.reset();
    if (environment_->makeInCall) in_call_ = environment_->makeInCall();

    VoiceSettings voice = environment_->voiceSettings;
    voice.echo_cancellation = echo_cancellation_;
    voice.noise_suppression = noise_suppression_;
    voice.gain_control = gain_control_;
    // The old speaker wraps an output made by the old voice channel, so it is dropped before that
    // channel is replaced.
    speaker_.reset();
    voice_ = std::make_unique<VoiceChannel>(voice, SteadyClock::instance());
    voice_->set_noise_gate(static_cast<float>(noise_gate_));
    talking_ = false;
    // A key held when the last call ended must not open the microphone of this one.
    if (ptt_active_) {
        ptt_active_ = false;
        emit pttActiveChanged();
    }
    if (push_to_talk_) push_to_talk_timer_.start();

    // Without a factory or a device speaker_ stays null, and the call is created with no output.
    if (environment_->makeSpeaker) {
        if (std::unique_ptr<AudioOutput> device = environment_->makeSpeaker(speaker_device_.toStdString())) {
            speaker_ = std::make_unique<SwitchableOutput>(voice_->speaker(std::move(device)));
        }
    }
    // The new channel knows nothing of the user's mute, deafen and push-to-talk settings until
    // they are applied here.
    applyVoiceState();

    const std::shared_ptr<Pictures> share_pictures = share_pictures_;
    // The holder is captured as a shared pointer and the controller not at all, so frames can be
    // delivered from the engine without going through the GUI thread and without depending on the
    // controller's lifetime.
    config.share_sink = [share_pictures](VideoFrame frame) { share_pictures->deliver(std::move(frame)); };
    const std::shared_ptr<Cameras> cameras = peer_cameras_;
    config.camera_sink = [cameras](const libkvel::PeerId& peer) -> std::function<void(VideoFrame)> {
        // The peer's holder is looked up once, when the engine asks for a sink; each frame after
        // that only calls deliver() on it.
        std::shared_ptr<Pictures> holder = cameras->pictures(QString::fromStdString(peer.to_hex()));
        return [holder](VideoFrame frame) { holder->deliver(std::move(frame)); };
    };
    // Only borrowed: speaker_ has to stay in place for as long as the call may play into it. This
    // is why a device change switches inside it and does not replace it.
    config.output = speaker_.get();

    Result<std::unique_ptr<Call>> made = Call::create(std::move(config), handlers(generation));
    if (!made) {
        leaveRoom(tr("The call cannot start (%1).").arg(QString::fromLatin1(error_name(made.error()))));
        return;
    }
    call_ = std::move(made.value());
    if (people_ && people_->service()) {
        chat_.setTag(call_->self_id(), QString::fromStdString(person_tag(people_->service()->logic().person())));
    }
    KVEL_INFO("app", "microphone " + device_text(microphone_device_, microphone_name_).toStdString() + ", speaker " +
                         device_text(speaker_device_, speaker_name_).toStdString() + ", camera " +
                         device_text(camera_device_, camera_name_).toStdString());
    // Volumes are kept by the peer's hex id and given to each new call. A member muted here is
    // sent 0 while the stored volume stays, so unmuting can bring it back; a key that is no peer
    // id is skipped.
    for (const auto& [key, hearing] : hearing_) {
        if (std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(key.toStdString())) {
            call_->set_volume(*peer, hearing.mutedHere ? 0.0f : static_cast<float>(hearing.volume));
        }
    }
    duck_gain_ = 1.0;
    duck_until_ = 0;
    if (ducking_active_) {
        ducking_active_ = false;
        emit duckingActiveChanged();
    }
    call_->set_share_volume(static_cast<float>(share_volume_));

    fillInvites();

    // Announced only now that call_ exists and the invites are filled, so a slot of stateChanged()
    // can use both.
    if (state_ != state) {
        state_ = state;
        updatePeoplePresence();
        emit stateChanged();
    }
    sendPresence();
    level_timer_.start();
    startStatistics();
    talk();
}

// Puts the group link first, then turns the call's own addresses into links. It reads call_
// without a check and so must run after the call was created.
void CallController::fillInvites() {
    if (!group_link_.isEmpty()) invites_.append(group_link_);
    const QString server = server_.trimmed();
    const std::optional<ServerAddress> web = parse_server_address(server.toStdString());
    for (const std::string& address : call_->own_addresses()) {
        const std::optional<RoomLink> link = parse_room_link(address);
        // An address that does not parse as a room link is still offered, unchanged.
        if (!link) {
            invites_.append(QString::fromStdString(address));
            continue;
        }
        const bool room_id = std::holds_alternative<RoomId>(link->target);
        // With a group link the plain room links are left out, and with them their web forms;
        // links to other targets stay.
        if (room_id && !group_link_.isEmpty()) continue;
        const std::string formatted = format_room_link_with_hints(*link);
        // The main link stays in the own scheme, which the client opens;
        // with a server its web form follows, for those without the client.
        invites_.append(QString::fromStdString(formatted));
        if (room_id && web && !web->host.empty() && formatted.size() >= kSchemePrefix &&
            formatted.starts_with("tolvenbridge://r/")) {
            QString host = QString::fromStdString(web->host);
            // A colon in the host means an IPv6 literal, which needs brackets in a URL so that its
            // own colons are not taken for the one before the port.
            if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
            invites_.append(QStringLiteral("http://") + host + QStringLiteral(":7701/r/#") +
                            QString::fromStdString(formatted.substr(kSchemePrefix)));
        }
    }
    emit invitesChanged();
    emit pinnedRoomsChanged();
}

// Opens the camera, if it is on, and the microphone. With no permission to ask for this happens at
// once; otherwise it waits for the answer, and the call runs without a voice until then.
void CallController::talk() {
    if (!environment_->askMicrophone) {
        if (camera_) startCamera();
        talking_ = true;
        microphone_allowed_ = true;
        openMicrophone();
        return;
    }
    QPointer<CallController> self(this);
    const uint64_t generation = call_generation_;
    environment_->askMicrophone([self, generation](bool allowed) {
        // The answer may come much later. By then the controller can be gone, which the QPointer
        // shows, or another call can be running, which the generation shows.
        if (!self || self->call_generation_ != generation) return;
        // The camera does not depend on the microphone's answer and starts even when that is a
        // refusal.
        if (self->camera_) self->startCamera();
        if (!allowed) {
            self->showNotice(tr("The microphone is not allowed: the others will not hear you."));
            return;
        }
        self->talking_ = true;
        self->microphone_allowed_ = true;
        self->openMicrophone();
    });
}

// Publishes the voice, at first and again after a device or setting change. Before talk() has set
// talking_, or without a call, it does nothing, so a device picked early simply waits in its
// setting.
void CallController::openMicrophone() {
    if (!talking_ || !call_ || !voice_) return;
    std::unique_ptr<AudioSource> microphone;
    if (environment_->makeMicrophone) microphone = environment_->makeMicrophone(microphone_device_.toStdString());
    if (!microphone) {
        showNotice(tr("There is no microphone: the others will not hear you."));
        return;
    }
    // The system sound of the chosen speaker serves as the echo reference. It is optional: without
    // it the microphone is published with a null reference.
    std::unique_ptr<AudioSource> reference;
    if (environment_->makeSystemSound) reference = environment_->makeSystemSound(speaker_device_.toStdString());
    // A republish (a new frame time, a new echo reference) replaces the voice.
    call_->stop_sending(kVoiceSlot);
    // Low latency halves the frame time, 10'000 against 20'000. The value is fixed at publishing,
    // so a change of the setting takes effect through a new publish.
    auto published = call_->publish(voice_->microphone(std::move(microphone), std::move(reference)),
                                    voice_publication(kVoiceSlot, voice_low_latency_ ? 10'000 : 20'000));
    if (!published) {
        showNotice(tr("The microphone cannot be used (%1).").arg(QString::fromLatin1(error_name(published.error()))));
    }
}

// Moves the running call to the chosen speaker. When the device cannot be made, or the call
// started without any speaker, it only shows a notice.
void CallController::openSpeaker() {
    if (!call_ || !voice_) return;
    std::unique_ptr<AudioOutput> device;
    if (environment_->makeSpeaker) device = environment_->makeSpeaker(speaker_device_.toStdString());
    if (!device || !speaker_) {
        showNotice(tr("That speaker cannot be used."));
        return;
    }
    // The call keeps its pointer to the same SwitchableOutput while the device underneath is
    // exchanged.
    Result<void> switched = speaker_->switch_to(voice_->speaker(std::move(device)));
    if (!switched) {
        showNotice(tr("That speaker cannot be used (%1).").arg(error_text(switched)));
        return;
    }
    // The echo reference is taken from the speaker's device, so after a switch the microphone is
    // published again with the new one.
    if (environment_->makeSystemSound) {
        call_->stop_sending(kVoiceSlot);
        openMicrophone();
    }
}

void CallController::applyVoiceState() {
    if (!voice_) return;
    // Any one of three reasons silences the microphone: muted, deafened, or push-to-talk with the
    // key not held. Releasing the key therefore mutes again, and pressing it does not override a
    // mute.
    voice_->set_muted(muted_ || deafened_ || (push_to_talk_ && !ptt_active_));
    voice_->set_deafened(deafened_);
    voice_->set_noise_gate(static_cast<float>(noise_gate_));
    refreshVoiceLevel();
    sendPresence();
}

// An empty function is allowed: playCue() then makes its own player at the next cue.
void CallController::setCuePlayer(std::function<void(const QByteArray&)> play) { cue_play_ = std::move(play); }

void CallController::playCue(const QByteArray& cue) {
    if (!sound_effects_ || cue.isEmpty()) return;
    // The player is made at the first cue that is really played, so with sound effects off, or
    // with a function set beforehand, none is created. The lambda shares ownership of it with
    // cue_player_.
    if (!cue_play_) {
        auto player = std::make_shared<CuePlayer>();
        cue_player_ = player;
        cue_play_ = [player](const QByteArray& wav) { player->play(wav); };
    }
    cue_play_(cue);
}

// The ducking hold is timed on the steady clock: a step of the wall clock
// does not hold the shared sound down.
int64_t CallController::steadyMs() const {
    // The clock's starting point is arbitrary, so only differences between two of these values
    // mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tolvenbridge::app
