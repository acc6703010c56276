/*
 * Gathers the microphones, speakers, cameras and programs a user can pick from, and turns those
 * choices into actions on the running call. The machine is reached through function members of
 * environment_, which may be unset and are tested before use. Starting the camera goes from
 * startCamera to openCamera, directly or through a permission answer, and failures end in
 * stopCamera, with camera_generation_ telling a current answer from a stale one. pollPushToTalk is
 * a small state machine that has to be called repeatedly, because a key release takes effect only
 * on a later poll.
 */
#include "app/controllers/call_controller.h"

#include "app/controllers/call_controller_devices.h"
#include "app/controllers/environment.h"
#include "app/controllers/pictures.h"
#include "app/controllers/x11_push_to_talk.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_helpers.h"
#include "engine/src/call/preview.h"
#include "engine/src/call/publishing.h"
#include "libkvel/crypto/peer_id.h"

#include <unistd.h>

#include <algorithm>

// The controller's side that faces the machine: the device lists, the own
// camera and the camera tiles' slots, the programs whose sound a share can
// carry, push-to-talk and the ring cue.

namespace tolvenbridge::app {

namespace {

// Counted in Unicode code points, with the closing ellipsis included.
constexpr int kLabelLimit = 54;
// In microseconds, so 150 ms. It is compared with raw ticks of environment_->clock, which must
// therefore count microseconds too.
constexpr int64_t kPttHoldUs = 150'000;

}  // namespace

// The process name is put in front only when the title lacks it in any letter case: "firefox" with
// the title "Mozilla Firefox" gives the title alone.
QString app_label(const AppWindow& app) {
    QString label = app.title;
    if (!app.process.isEmpty() && !app.title.contains(app.process, Qt::CaseInsensitive)) {
        label = app.process + QStringLiteral(" — ") + app.title;
    }
    // Cutting by code points keeps a surrogate pair from being split. A label of 54 points stays
    // whole, while one of 60 keeps its first 53 and gains the ellipsis.
    const QList<uint> points = label.toUcs4();
    if (points.size() > kLabelLimit) {
        const QList<uint> kept = points.first(kLabelLimit - 1);
        label = QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size()) + QChar(0x2026);
    }
    return label;
}

QVariantList audio_app_rows(std::vector<AppWindow> apps) {
    const auto key = [](const AppWindow& a) -> const QString& { return a.process.isEmpty() ? a.title : a.process; };
    // The stable sort leaves windows with equal keys, such as two of one process, in the order
    // they came in.
    std::stable_sort(apps.begin(), apps.end(), [&](const AppWindow& a, const AppWindow& b) {
        return QString::compare(key(a), key(b), Qt::CaseInsensitive) < 0;
    });
    QVariantList rows;
    for (const AppWindow& app : apps) {
        rows.append(QVariantMap{{QStringLiteral("pid"), app.pid}, {QStringLiteral("name"), app_label(app)}});
    }
    return rows;
}

void CallController::listDevices() {
    const auto rows = [](const std::vector<AudioDeviceInfo>& devices) {
        QVariantList list;
        for (const AudioDeviceInfo& d : devices) {
            list.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(d.id)},
                                    {QStringLiteral("name"), QString::fromStdString(d.name)}});
        }
        return list;
    };
    microphone_devices_ = environment_->listMicrophones ? rows(environment_->listMicrophones()) : QVariantList{};
    speaker_devices_ = environment_->listSpeakers ? rows(environment_->listSpeakers()) : QVariantList{};
    camera_devices_.clear();
    if (environment_->listCameras) {
        for (const CameraInfo& c : environment_->listCameras()) {
            camera_devices_.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(c.link)},
                                               {QStringLiteral("name"), QString::fromStdString(c.name)}});
        }
    }
    // A chosen device that is unplugged still shows, marked, instead of
    // silently becoming another one.
    const struct {
        // References, so the append below changes the member lists themselves even though the
        // struct is const.
        QVariantList& list;
        const QString& id;
        const QString& name;
    } kinds[] = {{microphone_devices_, microphone_device_, microphone_name_},
                 {speaker_devices_, speaker_device_, speaker_name_},
                 {camera_devices_, camera_device_, camera_name_}};
    for (const auto& kind : kinds) {
        // With no device chosen there is nothing that could be missing.
        if (kind.id.isEmpty()) continue;
        const bool listed = std::any_of(kind.list.begin(), kind.list.end(), [&](const QVariant& row) {
            return row.toMap().value(QStringLiteral("id")).toString() == kind.id;
        });
        if (!listed) {
            kind.list.append(QVariantMap{{QStringLiteral("id"), kind.id},
                                         {QStringLiteral("name"), kind.name},
                                         {QStringLiteral("missing"), true}});
        }
    }
    emit devicesChanged();
}

// The answer is ignored unless camera_ is already true, so the caller has to set it before the
// answer can arrive.
void CallController::startCamera() {
    if (!environment_->askCamera) {
        openCamera();
        return;
    }
    // If this request takes number 5 and a stop then moves the counter to 6, the late answer still
    // carries 5 and is dropped.
    const uint32_t generation = ++camera_generation_;
    QPointer<CallController> self(this);
    environment_->askCamera([self, generation](bool allowed) {
        if (!self || self->camera_generation_ != generation || !self->camera_ || !self->call_) return;
        if (!allowed) {
            self->stopCamera(tr("The camera is not allowed."));
            return;
        }
        self->openCamera();
    });
}

void CallController::openCamera() {
    if (!call_) return;
    const std::string id = camera_device_.toStdString();
    if (environment_->listCameras) {
        const std::vector<CameraInfo> cameras = environment_->listCameras();
        auto chosen = std::find_if(cameras.begin(), cameras.end(), [&](const CameraInfo& c) { return c.link == id; });
        // The first camera stands in for an unlisted id only when deciding about mirroring;
        // makeCamera below still gets the id as chosen.
        if (chosen == cameras.end() && !cameras.empty()) chosen = cameras.begin();
        // With no camera found at all, the picture counts as mirrored.
        const bool mirrored = !(chosen != cameras.end() && chosen->access == 2);
        if (mirrored != camera_mirrored_) {
            camera_mirrored_ = mirrored;
            emit cameraMirroredChanged();
        }
    }
    std::unique_ptr<VideoSource> source;
    if (environment_->makeCamera) source = environment_->makeCamera(id);
    if (!source) {
        stopCamera(tr("There is no camera."));
        return;
    }
    // The callback holds its own shared pointer instead of the controller, so a frame can be
    // delivered whatever the controller's lifetime.
    const std::shared_ptr<Pictures> pictures = camera_pictures_;
    source = make_previewed(std::move(source), [pictures](VideoFrame frame) { pictures->deliver(std::move(frame)); });
    Result<VideoPublisher*> published = publish_camera(*call_, std::move(source), kCameraSlot);
    if (!published) {
        stopCamera(tr("The camera cannot be used (%1).").arg(QString::fromLatin1(error_name(published.error()))));
    }
}

void CallController::stopCamera(const QString& message) {
    // A permission answer still on its way must not open the camera.
    ++camera_generation_;
    if (call_) call_->stop_sending(kCameraSlot);
    if (preview_) preview_->clear();
    if (!message.isEmpty()) showNotice(message);
    // The steps above run even when the camera is already off, but the signal goes out only on a
    // real change.
    if (!camera_) return;
    camera_ = false;
    emit cameraChanged();
}

void CallController::setCameraView(const QString& id, VideoView* view) {
    if (!libkvel::PeerId::from_hex(id.toStdString())) return;
    QPointer<VideoView>& bound = camera_views_[id];
    // Binding comes before the erase, because bound refers into the map and dangles once its entry
    // is gone. A null view therefore unbinds first and then drops the entry.
    bind_view(bound, view, *peer_cameras_->pictures(id));
    if (!view) camera_views_.erase(id);
}

void CallController::listAudioApps() {
    std::vector<AppWindow> apps;
    if (environment_->listWindows) apps = app_windows(environment_->listWindows(), static_cast<uint32_t>(getpid()));
    audio_apps_ = audio_app_rows(std::move(apps));
    // Zero means no program is chosen. Unlike a missing device, a program that has gone is not
    // kept in the list: the choice falls back to zero.
    if (share_audio_pid_ != 0) {
        const bool listed = std::any_of(audio_apps_.begin(), audio_apps_.end(), [&](const QVariant& row) {
            return row.toMap().value(QStringLiteral("pid")).toLongLong() == share_audio_pid_;
        });
        if (!listed) {
            share_audio_pid_ = 0;
            emit shareAudioPidChanged();
        }
    }
    // Sent after the choice is settled, so a listener finds a pid that is either listed or zero.
    emit audioAppsChanged();
}

void CallController::playRingCue() { playCue(cues_.ring); }

void CallController::pollPushToTalk() {
    if (!push_to_talk_ || state_ != State::InRoom) return;
    if (!ptt_keys_made_) {
        // Set before the attempt, so a maker that is unset or returns null is not tried again on
        // every poll. Without keys, down stays false.
        ptt_keys_made_ = true;
        if (environment_->makePushToTalkKeys) ptt_keys_ = environment_->makePushToTalkKeys();
    }
    const bool down = ptt_keys_ && ptt_keys_->down(ptt_key(ptt_key_));
    // The steady clock, so that setting the wall clock back cannot hold the
    // microphone open; a reading earlier than the release (a clock that
    // was replaced) counts the hold again from there.
    const int64_t now = environment_->clock->now().time_since_epoch().count();
    if (down) {
        // Pressing again during the hold cancels the countdown, and since talking never stopped,
        // no cue or signal follows.
        ptt_counting_ = false;
        if (ptt_active_) return;
        ptt_active_ = true;
    } else {
        if (!ptt_active_) return;
        // The hold starts at the first poll that sees the key up. If that is at 1,000,000, a poll
        // at 1,100,000 keeps talking on and one at 1,160,000 ends it.
        if (!ptt_counting_ || now < ptt_released_us_) {
            ptt_counting_ = true;
            ptt_released_us_ = now;
        }
        if (now - ptt_released_us_ < kPttHoldUs) return;
        ptt_counting_ = false;
        ptt_active_ = false;
    }
    // Reached only when ptt_active_ has just flipped, since the other paths return earlier, so
    // each change gives one cue and one signal.
    playCue(ptt_active_ ? cues_.talkOn : cues_.talkOff);
    emit pttActiveChanged();
    applyVoiceState();
}

}  // namespace tolvenbridge::app
