/*
 * Turns a request to share into a running share in two steps: share() collects the settings and
 * starts the capture factory, and shareScreen() hands the sources it found to the call. choosing_
 * is set between the two and turns away a second request; sharing_ is set once the call has taken
 * the sources, and makes a further request a switch of source. Watching runs apart from this:
 * watch() only asks the call, while setWatching() records who is watched and refreshes the member
 * row kept in watched_.
 */
#include "app/controllers/call_controller.h"

#include "app/controllers/call_controller_settings.h"
#include "app/controllers/environment.h"
#include "app/controllers/pictures.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_helpers.h"
#include "engine/src/call/preview.h"
#include "engine/src/call/publishing.h"
#include "engine/src/devices/device_handles.h"
#include "libkvel/crypto/peer_id.h"

// Sharing the own screen or a window, watching a member's share, and the
// views that show them. Finding the capture can take long and may ask the
// user, so it runs on the share thread; its outcome is applied on the GUI
// thread only while the call that asked for it is still the current one.

namespace tolvenbridge::app {

struct CallController::ShareOutcome {
    ScreenShareConfig config;
    bool switching = false;
    // Cancelled is the one error shareScreen() shows no notice for, so an outcome left unfilled
    // stays silent.
    Result<ScreenShareSources> result = ErrorCode::Cancelled;
};

void CallController::setChoosing(bool on) {
    if (choosing_ == on) return;
    choosing_ = on;
    emit choosingChanged();
}

void CallController::share(bool window, bool sound) {
    if (state_ != State::InRoom || choosing_ || !call_) return;
    showNotice(QString());
    const bool switching = sharing_;

    ScreenShareConfig config;
    config.window = window;
    // A switch keeps the sound that is being sent.
    config.sound = sound && !switching;
    config.cursor = share_cursor_;
    // A process id of zero or below is passed on as 0.
    config.sound_process = share_audio_pid_ > 0 ? share_audio_pid_ : 0;
    config.gpu_conversion = true;
    config.token_folder.clear();
    // Any text but the two named gives 3, the empty one included.
    config.encoder.codec = share_codec_ == QLatin1String("h265") ? 2 : share_codec_ == QLatin1String("h264") ? 1 : 3;
    config.encoder.width = 0;
    config.encoder.height = 0;
    config.encoder.frame_rate_num = static_cast<uint32_t>(share_frame_rate_);
    config.encoder.frame_rate_den = 1;
    config.encoder.bitrate = static_cast<uint32_t>(share_bitrate_mbps_) * 1'000'000U;
    config.encoder.key_interval = 0;
    config.encoder.encoder.clear();
    config.encoder.allow_hardware = true;
    config.encoder.allow_software = true;
    const ShareSize size = parse_share_size(share_size_);
    config.lines = size.lines;
    config.automatic = size.automatic;
    config.sound_bitrate = 192'000;
    config.latency = static_cast<uint64_t>(share_latency_ms_) * 1000U;

    setChoosing(true);
    // Joining blocks this thread until an earlier factory call has returned.
    if (share_thread_.joinable()) {
        share_thread_.request_stop();
        share_thread_.join();
    }
    // Read before the thread starts, so the outcome carries the generation of the call that asked,
    // even if another has begun by the time it is posted.
    const uint64_t generation = call_generation_;
    auto factory = environment_->makeShareSources;
    share_thread_ = std::jthread([this, generation, config, switching, factory](std::stop_token stop) {
        auto outcome = std::make_shared<ShareOutcome>();
        outcome->config = config;
        outcome->switching = switching;
        if (factory) outcome->result = factory(config, stop);
        else outcome->result = ErrorCode::Unavailable;
        post(generation, [this, outcome] { shareScreen(outcome); });
    });
}

// A failed switch leaves the running share alone: sharing_ stays true and the earlier preview is
// put back. A failed first share leaves no preview.
void CallController::shareScreen(const std::shared_ptr<ShareOutcome>& outcome) {
    setChoosing(false);
    if (!outcome->result) {
        if (outcome->result.error() != ErrorCode::Cancelled) {
            showNotice(tr("The screen cannot be shared (%1).").arg(QString::fromLatin1(error_name(outcome->result.error()))));
        }
        return;
    }
    if (!call_) return;
    // The share this was to replace ended meanwhile.
    if (outcome->switching && !sharing_) return;
    ScreenShareSources sources = std::move(outcome->result).value();
    if (!sources.video) return;

    // The own share's preview: its own state, held by the source's sink, so
    // a switch's old source never reaches the new one's.
    auto preview = std::make_shared<Preview>(PreviewConfig{640, 360, 15});
    if (share_preview_) preview->set_sink(share_preview_->sink());
    sources.video = make_previewed(std::move(sources.video), [preview](VideoFrame frame) { preview->offer(frame); });
    const std::shared_ptr<Preview> before = own_share_preview_;
    own_share_preview_ = preview;

    // A switch passes on the sources alone; its config served only the factory. The other call is
    // qualified because the member share() hides the free function.
    const Result<void> done = outcome->switching ? switch_share(*call_, std::move(sources))
                                                 : tolvenbridge::share(*call_, std::move(sources), outcome->config);
    if (!done) {
        showNotice(tr("The screen cannot be shared (%1).").arg(QString::fromLatin1(error_name(done.error()))));
        own_share_preview_ = sharing_ ? before : nullptr;
        return;
    }
    if (outcome->switching) return;
    sharing_ = true;
    updatePeoplePresence();
    emit sharingChanged();
}

// While a switch is being chosen this cancels only the choice: the current share goes on, and a
// further call, once choosing_ is false, ends it.
void CallController::stopSharing() {
    if (choosing_) {
        // The factory ends with "cancelled", which says nothing.
        share_thread_.request_stop();
        return;
    }
    if (sharing_) endSharing();
}

void CallController::dropSharePreview() {
    // The source's sink may still hold this preview, so letting go of our pointer alone would not
    // stop its frames reaching the view.
    if (own_share_preview_) own_share_preview_->set_sink({});
    own_share_preview_.reset();
}

void CallController::endSharing() {
    if (call_) stop_sharing(*call_);
    dropSharePreview();
    // Cleared after the sink is taken away, or a late frame could fill the view again.
    if (share_preview_) share_preview_->clear();
    if (!sharing_) return;
    sharing_ = false;
    updatePeoplePresence();
    emit sharingChanged();
}

void CallController::setSharePreview(VideoView* view) {
    if (share_preview_.data() == view) return;
    share_preview_ = view;
    if (own_share_preview_) own_share_preview_->set_sink(view ? view->sink() : PreviewSink{});
    emit sharePreviewChanged();
}

void CallController::watch(const QString& id) {
    if (!call_) return;
    if (id.isEmpty()) {
        call_->watch(std::nullopt);
        return;
    }
    std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(id.toStdString());
    // An id that is not a peer id in hex changes nothing; only an empty one ends watching.
    if (!peer) return;
    call_->watch(*peer);
}

void CallController::setWatching(const QString& id) {
    if (watching_ == id) return;
    watching_ = id;
    if (id.isEmpty()) {
        // Held from the first watched member until none is; going straight from one member to
        // another keeps the same request.
        screen_awake_.reset();
    } else if (!screen_awake_ && environment_->makeScreenAwake) {
        screen_awake_ = environment_->makeScreenAwake();
    }
    emit watchingChanged();
    updateWatched();
}

QVariantMap CallController::watched() const { return watched_; }

// The map is empty when nobody is watched or the member has no row. Equal maps emit nothing, so
// this can be called freely.
void CallController::updateWatched() {
    QVariantMap now;
    if (!watching_.isEmpty()) {
        const std::vector<MemberRow>& rows = members_.rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].peerId == watching_) {
                now = members_.get(static_cast<int>(i));
                break;
            }
        }
    }
    if (now == watched_) return;
    watched_ = now;
    emit watchedChanged();
}

}  // namespace tolvenbridge::app
