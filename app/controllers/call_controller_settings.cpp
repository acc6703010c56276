/*
 * Loads the controller's settings and carries later changes to the members, the store and the
 * running call. Stored values pass through typed helpers that cope with damaged ones, and then
 * through the lists in Keys, which the setters check as well. Loads and most writes open a store
 * through environment_->makeSettings; without one the settings live in memory alone. The server
 * and relay choices are written to the default QSettings instead, and states such as mute, deafen
 * and share volume are not written at all. validServer brings the server choice into a CallConfig
 * before a call starts.
 */
#include "app/controllers/call_controller_settings.h"

#include "app/controllers/call_controller.h"
#include "app/controllers/environment.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_helpers.h"
#include "engine/src/call/call_stats_collector.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/peer_id.h"

#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace tolvenbridge::app {

namespace {

// Every key the controller keeps, with its default and the values it takes.
struct Keys {
    // These names are what is on disk. Renaming one makes the value stored under the old name
    // unread, and the default takes its place.
    QString shareSize = QStringLiteral("share/size");
    QString shareFrameRate = QStringLiteral("share/frameRate");
    QString shareLatencyMs = QStringLiteral("share/latencyMs");
    QString shareBitrateMbps = QStringLiteral("share/bitrateMbps");
    QString shareCodec = QStringLiteral("share/codec");
    QString shareCursor = QStringLiteral("share/cursor");
    QString echoCancellation = QStringLiteral("audio/echoCancellation");
    QString noiseSuppression = QStringLiteral("audio/noiseSuppression");
    QString gainControl = QStringLiteral("audio/gainControl");
    QString lowLatency = QStringLiteral("audio/lowLatency");
    QString noiseGate = QStringLiteral("audio/noiseGate");
    QString soundEffects = QStringLiteral("audio/soundEffects");
    QString pushToTalk = QStringLiteral("audio/pushToTalk");
    QString pttKey = QStringLiteral("audio/pttKey");
    QString ducking = QStringLiteral("audio/ducking");
    QString name = QStringLiteral("profile/name");
    QString server = QStringLiteral("network/server");
    QString relayOnly = QStringLiteral("network/relayOnly");
    QString hearing = QStringLiteral("hearing");
    // By device kind: 0 microphone, 1 speaker, 2 camera.
    QString devices[3] = {QStringLiteral("devices/microphone"), QStringLiteral("devices/speaker"),
                          QStringLiteral("devices/camera")};

    // loadSettings and the setters test against the same lists, so a value added here is accepted
    // by both at once.
    QStringList shareSizes{QStringLiteral("auto"), QStringLiteral("original"), QStringLiteral("1440"),
                           QStringLiteral("1080"), QStringLiteral("720")};
    QList<int> frameRates{60, 30};
    QList<int> latencies{120, 250, 500, 800};
    QList<int> bitrates{2, 4, 6, 8, 12};
    QStringList codecs{QStringLiteral("auto"), QStringLiteral("h265"), QStringLiteral("h264")};
    QStringList pttKeys{QStringLiteral("ralt"),  QStringLiteral("rctrl"),    QStringLiteral("caps"),
                        QStringLiteral("v"),     QStringLiteral("xbutton1"), QStringLiteral("xbutton2")};

    // Each default has to be in its list: listed_or returns it unchecked, while a setter would
    // refuse a value the list lacks.
    QString defaultShareSize = QStringLiteral("auto");
    int defaultFrameRate = 60;
    int defaultLatency = 500;
    int defaultBitrate = 6;
    QString defaultCodec = QStringLiteral("auto");
    QString defaultPttKey = QStringLiteral("ralt");
};

const Keys& keys() {
    // Built on the first call and shared from then on, so the references handed out stay valid.
    static const Keys table;
    return table;
}

// A noise-gate move of at most this much is no change.
constexpr double kGateStep = 0.001;

bool is_hex64(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return hex.match(text).hasMatch();
}

// A missing key gives the fallback, but a stored empty text is returned as it is.
QString read_text(const QSettings& settings, const QString& key, const QString& fallback) {
    const QVariant value = settings.value(key);
    if (!value.isValid()) return fallback;
    // A list (a text with commas in an INI file) or a group is no text.
    if (value.typeId() != QMetaType::QString && value.typeId() != QMetaType::QByteArray) return fallback;
    return value.toString();
}

// A stored value that is no number gives 0, not the fallback. 0 is in none of the lists, so
// listed_or puts the default in its place: a frame rate of "fast" becomes 0 and then 60.
int read_int(const QSettings& settings, const QString& key, int fallback) {
    const QVariant value = settings.value(key);
    return value.isValid() ? setting_int(value) : fallback;
}

bool read_bool(const QSettings& settings, const QString& key, bool fallback) {
    // A missing key comes as an invalid QVariant, which setting_bool answers with the fallback.
    return setting_bool(settings.value(key), fallback);
}

QString listed_or(const QString& value, const QStringList& list, const QString& fallback) {
    return list.contains(value) ? value : fallback;
}

int listed_or(int value, const QList<int>& list, int fallback) { return list.contains(value) ? value : fallback; }

}  // namespace

// "auto" gives {0, true}, "original" {0, false} and "1080" {1080, false}. Text that is no number
// comes out the same as "original", so callers check it against the list beforehand.
ShareSize parse_share_size(const QString& size) {
    if (size == QLatin1String("auto")) return {0, true};
    if (size == QLatin1String("original")) return {0, false};
    bool ok = false;
    const uint lines = size.toUInt(&ok, 10);
    return {ok ? lines : 0u, false};
}

QString device_label(const QString& id, const QString& name) {
    // An empty id stands for the system's own choice of device, here and in setDevice.
    if (id.isEmpty()) return QStringLiteral("the default");
    return QLatin1Char('"') + (name.isEmpty() ? id : name) + QLatin1Char('"');
}

// A native store may return real booleans or numbers, an INI file returns text, so both are read.
// A number counts as true unless it is 0, but of texts just true, false, 1 and 0 are understood:
// "yes" or "2" gives the fallback.
bool setting_bool(const QVariant& value, bool fallback) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong() != 0;
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
        if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
        return fallback;
    }
    default:
        return fallback;
    }
}

// Reads text and the usual integer types. Text that does not parse or does not fit an int gives 0,
// and so does a value of another type such as a double.
int setting_int(const QVariant& value) {
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        const int n = value.toString().trimmed().toInt(&ok, 10);
        return ok ? n : 0;
    }
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::UInt) {
        bool ok = false;
        const int n = value.toInt(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// The fallback is for NaN alone. With a range of 0 to 1, "5" becomes 1, while "loud" counts as 0
// and not as the fallback. A caller that wants its default for a missing key must test isValid
// first.
double setting_real(const QVariant& value, double fallback, double low, double high) {
    double number = 0.0;
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok) number = 0.0;
    } else if (value.canConvert<double>() && value.typeId() != QMetaType::QVariantList) {
        number = value.toDouble();
    }
    // Tested before the clamp, because NaN compares false with both bounds and would come through
    // it unchanged.
    if (std::isnan(number)) return fallback;
    return std::clamp(number, low, high);
}

void CallController::writeSetting(const QString& key, const QVariant& value) {
    if (!environment_->makeSettings) return;
    std::unique_ptr<QSettings> settings = environment_->makeSettings();
    // The store lives for this one write; QSettings saves what is pending when it is destroyed.
    if (settings) settings->setValue(key, value);
}

// Reads everything into locals that start at the defaults, checks them, and then assigns and
// announces what differs. A missing store therefore brings the members back to their defaults. The
// setters are not used, since they would write each value back and touch the running call.
void CallController::loadSettings() {
    const Keys& k = keys();
    QString size = k.defaultShareSize;
    int frame_rate = k.defaultFrameRate;
    int latency = k.defaultLatency;
    int bitrate = k.defaultBitrate;
    QString codec = k.defaultCodec;
    bool cursor = true;
    bool echo = true;
    bool noise = true;
    bool gain = true;
    bool low_latency = false;
    double gate = 0.0;
    bool effects = true;
    bool ptt = false;
    QString ptt_key = k.defaultPttKey;
    bool ducking = true;
    if (environment_->makeSettings) {
        if (std::unique_ptr<QSettings> s = environment_->makeSettings()) {
            size = read_text(*s, k.shareSize, size);
            frame_rate = read_int(*s, k.shareFrameRate, frame_rate);
            latency = read_int(*s, k.shareLatencyMs, latency);
            bitrate = read_int(*s, k.shareBitrateMbps, bitrate);
            codec = read_text(*s, k.shareCodec, codec);
            cursor = read_bool(*s, k.shareCursor, cursor);
            echo = read_bool(*s, k.echoCancellation, echo);
            noise = read_bool(*s, k.noiseSuppression, noise);
            gain = read_bool(*s, k.gainControl, gain);
            low_latency = read_bool(*s, k.lowLatency, low_latency);
            const QVariant stored_gate = s->value(k.noiseGate);
            // The gate needs the isValid test because setting_real has no notion of a missing key.
            // A missing key keeps the 0.0 set above.
            if (stored_gate.isValid()) gate = setting_real(stored_gate, 0.0, 0.0, 1.0);
            effects = read_bool(*s, k.soundEffects, effects);
            ptt = read_bool(*s, k.pushToTalk, ptt);
            ptt_key = read_text(*s, k.pttKey, ptt_key);
            ducking = read_bool(*s, k.ducking, ducking);
        }
    }
    // Runs for the defaults too, which pass unchanged. After these six lines each value is one its
    // setter would accept.
    size = listed_or(size, k.shareSizes, k.defaultShareSize);
    codec = listed_or(codec, k.codecs, k.defaultCodec);
    ptt_key = listed_or(ptt_key, k.pttKeys, k.defaultPttKey);
    frame_rate = listed_or(frame_rate, k.frameRates, k.defaultFrameRate);
    latency = listed_or(latency, k.latencies, k.defaultLatency);
    bitrate = listed_or(bitrate, k.bitrates, k.defaultBitrate);

    if (share_size_ != size) {
        share_size_ = size;
        emit shareSizeChanged();
    }
    if (share_frame_rate_ != frame_rate) {
        share_frame_rate_ = frame_rate;
        emit shareFrameRateChanged();
    }
    if (share_latency_ms_ != latency) {
        share_latency_ms_ = latency;
        emit shareLatencyMsChanged();
    }
    if (share_bitrate_mbps_ != bitrate) {
        share_bitrate_mbps_ = bitrate;
        emit shareBitrateMbpsChanged();
    }
    if (share_codec_ != codec) {
        share_codec_ = codec;
        emit shareCodecChanged();
    }
    if (share_cursor_ != cursor) {
        share_cursor_ = cursor;
        emit shareCursorChanged();
    }
    if (audio_ducking_ != ducking) {
        audio_ducking_ = ducking;
        emit audioDuckingChanged();
    }
    // These five share one signal, so they are compared together and announced once. A gate that
    // moved by no more than kGateStep does not count as a change by itself.
    const bool processing = echo_cancellation_ != echo || noise_suppression_ != noise || gain_control_ != gain ||
                            voice_low_latency_ != low_latency || std::abs(noise_gate_ - gate) > kGateStep;
    if (processing) {
        echo_cancellation_ = echo;
        noise_suppression_ = noise;
        gain_control_ = gain;
        voice_low_latency_ = low_latency;
        noise_gate_ = gate;
        emit audioProcessingChanged();
    }
    if (sound_effects_ != effects) {
        sound_effects_ = effects;
        emit soundEffectsChanged();
    }
    // The switch and its key are announced together, by the same signal both setters use.
    if (push_to_talk_ != ptt || ptt_key_ != ptt_key) {
        push_to_talk_ = ptt;
        ptt_key_ = ptt_key;
        emit pushToTalkChanged();
    }
}

void CallController::loadDevices() {
    // The index is the device kind, in the same order as Keys::devices and setDevice; changing one
    // order without the others would swap the devices.
    QString* ids[3] = {&microphone_device_, &speaker_device_, &camera_device_};
    QString* names[3] = {&microphone_name_, &speaker_name_, &camera_name_};
    for (int kind = 0; kind < 3; ++kind) {
        // Emptied first, so without a store or a stored key the device falls back to the default
        // one.
        ids[kind]->clear();
        names[kind]->clear();
    }
    if (environment_->makeSettings) {
        if (std::unique_ptr<QSettings> s = environment_->makeSettings()) {
            for (int kind = 0; kind < 3; ++kind) {
                const QString& prefix = keys().devices[kind];
                *ids[kind] = read_text(*s, prefix + QStringLiteral("/id"), {});
                *names[kind] = read_text(*s, prefix + QStringLiteral("/name"), {});
            }
        }
    }
    emit microphoneDeviceChanged();
    emit speakerDeviceChanged();
    emit cameraDeviceChanged();
}

void CallController::loadHearing() {
    hearing_.clear();
    if (!environment_->makeSettings) return;
    std::unique_ptr<QSettings> s = environment_->makeSettings();
    if (!s) return;
    // Within the group the children are bare ids, so the keys below read as hearing/<id>/volume
    // and hearing/<id>/muted.
    s->beginGroup(keys().hearing);
    const QStringList children = s->childGroups();
    for (const QString& child : children) {
        // A group whose name is not 64 hex digits is skipped; setHearing would not accept such a
        // key either.
        if (!is_hex64(child)) continue;
        Hearing value;
        const QVariant volume = s->value(child + QStringLiteral("/volume"));
        // A missing volume keeps what Hearing starts with. A stored NaN becomes 1.0, and anything
        // beyond the range is brought to its nearest end.
        if (volume.isValid()) value.volume = setting_real(volume, 1.0, 0.0, kMaxVolume);
        value.mutedHere = read_bool(*s, child + QStringLiteral("/muted"), false);
        hearing_[child] = value;
    }
    s->endGroup();
}

// Takes a kind from 0 to 2 and ignores others. The members and the store are updated before the
// signal and before the device is opened again, so both find the new choice.
void CallController::setDevice(int kind, const QString& id) {
    if (kind < 0 || kind > 2) return;
    QString* ids[3] = {&microphone_device_, &speaker_device_, &camera_device_};
    QString* names[3] = {&microphone_name_, &speaker_name_, &camera_name_};
    const QVariantList* lists[3] = {&microphone_devices_, &speaker_devices_, &camera_devices_};
    if (*ids[kind] == id) return;
    QString name;
    for (const QVariant& row : *lists[kind]) {
        const QVariantMap entry = row.toMap();
        if (entry.value(QStringLiteral("id")).toString() == id) name = entry.value(QStringLiteral("name")).toString();
    }
    // A device that is not in the list at the moment, perhaps unplugged, goes by its id instead of
    // a name.
    if (name.isEmpty()) name = id;
    *ids[kind] = id;
    *names[kind] = name;
    const QString& prefix = keys().devices[kind];
    KVEL_INFO("app", prefix.toStdString() << " chosen: " << device_label(id, name).toStdString());
    if (environment_->makeSettings) {
        if (std::unique_ptr<QSettings> s = environment_->makeSettings()) {
            if (id.isEmpty()) {
                // Removing the prefix takes the id and name keys below it along, so the default
                // device is stored as no entry.
                s->remove(prefix);
            } else {
                s->setValue(prefix + QStringLiteral("/id"), id);
                s->setValue(prefix + QStringLiteral("/name"), name);
            }
        }
    }
    switch (kind) {
    case 0:
        emit microphoneDeviceChanged();
        // Without a call nothing is opened here; the choice just waits in the member.
        if (call_) openMicrophone();
        break;
    case 1:
        emit speakerDeviceChanged();
        if (call_) openSpeaker();
        setAudioRoute(QStringLiteral("speaker"));
        break;
    default:
        emit cameraDeviceChanged();
        if (call_ && camera_) startCamera();
        break;
    }
}

// A key without an entry gets the values a new Hearing has, so callers need not tell an unknown
// member from an unadjusted one.
CallController::Hearing CallController::hearingFor(const QString& key) const {
    const auto found = hearing_.find(key);
    return found == hearing_.end() ? Hearing{} : found->second;
}

void CallController::setHearing(const QString& key, Hearing value) {
    if (!is_hex64(key)) return;
    // NaN would compare unequal to everything and reach the playback gain.
    if (std::isnan(value.volume)) return;
    // Clamped before the comparison: asking for more than kMaxVolume when already there is no
    // change and writes nothing.
    value.volume = std::clamp(value.volume, 0.0, kMaxVolume);
    if (hearingFor(key) == value) return;
    // Values equal to the defaults are erased from the map and the store rather than kept, so
    // neither grows with members set back to normal.
    const bool plain = value == Hearing{};
    if (plain) {
        hearing_.erase(key);
    } else {
        hearing_[key] = value;
    }
    if (environment_->makeSettings) {
        if (std::unique_ptr<QSettings> s = environment_->makeSettings()) {
            const QString group = keys().hearing + QLatin1Char('/') + key;
            if (plain) {
                s->remove(group);
            } else {
                s->setValue(group + QStringLiteral("/volume"), value.volume);
                s->setValue(group + QStringLiteral("/muted"), value.mutedHere);
            }
        }
    }
    if (call_) {
        if (std::optional<libkvel::PeerId> peer = libkvel::PeerId::from_hex(key.toStdString())) {
            // Muting sends 0 to the call but leaves the volume stored, so unmuting brings back the
            // former loudness.
            call_->set_volume(*peer, value.mutedHere ? 0.0f : static_cast<float>(value.volume));
        }
    }
    // The member rows follow with the member refresh of the running call.
}

// With a certificate the key is the person, so two devices of one person share a setting. Without
// a call or a certificate it is the peer's own id.
QString CallController::hearingKey(const libkvel::PeerId& peer) {
    if (call_) {
        if (std::optional<DeviceCertificate> card = call_->identity_of(peer)) {
            return QString::fromStdString(hex_of_id(card->person.bytes));
        }
    }
    return QString::fromStdString(peer.to_hex());
}

// Amends the config in place and returns false just for a server text that does not parse, after
// showing a notice; the caller must not start then. With no server named the config stays as it
// was, and force_server_ has no effect.
bool CallController::validServer(CallConfig& config) {
    const QString text = server_.trimmed();
    if (text.isEmpty()) return true;
    std::optional<ServerAddress> address = parse_server_address(text.toStdString());
    if (!address) {
        showNotice(tr("'%1' is no server: HOST or HOST:PORT, please.").arg(text));
        return false;
    }
    // A link's hint may name the same server: if both give the same address, the list keeps one
    // entry.
    if (std::find(config.servers.begin(), config.servers.end(), *address) == config.servers.end()) {
        config.servers.push_back(*address);
    }
    // A named server takes the place of the built-in means: the DHT is switched off and the
    // default servers are emptied.
    config.relay_only = force_server_;
    config.dht = false;
    config.known_server_count = 0;
    config.default_servers.clear();
    return true;
}

// The setters. Each compares, refuses what its list does not hold, writes
// the accepted value at once and then notifies.

void CallController::setName(const QString& name) {
    // An unchanged name ends here, so nothing is written and no presence is sent to the room.
    if (name_ == name) return;
    name_ = name;
    writeSetting(keys().name, name);
    emit nameChanged();
    sendPresence();
}

// The text is stored as typed; whether it is an address is decided by validServer when a call
// starts.
void CallController::setServer(const QString& server) {
    if (server_ == server) return;
    server_ = server;
    // The store of the window's own Settings items, which bind to it.
    QSettings().setValue(keys().server, server);
    // The old status was about the former address, so it goes before the new one is asked.
    if (!server_status_.isEmpty()) {
        server_status_.clear();
        emit serverStatusChanged();
    }
    tellPeopleServer();
    emit serverChanged();
    pingServer();
}

// For a call this counts in validServer, and there just when a server is named.
void CallController::setForceServer(bool on) {
    if (force_server_ == on) return;
    force_server_ = on;
    QSettings().setValue(keys().relayOnly, on);
    tellPeopleServer();
    emit forceServerChanged();
}

// Lasts as long as the controller: nothing is written to the store. applyVoiceState comes after
// the member has its new value.
void CallController::setMuted(bool on) {
    if (muted_ == on) return;
    muted_ = on;
    emit mutedChanged();
    applyVoiceState();
}

void CallController::setDeafened(bool on) {
    if (deafened_ == on) return;
    deafened_ = on;
    emit deafenedChanged();
    applyVoiceState();
}

// Without a call switching on is just remembered in camera_. Switching off goes through cameraOff
// and does not touch camera_ here.
void CallController::setCamera(bool on) {
    if (camera_ == on) return;
    if (!on) {
        cameraOff();
        return;
    }
    camera_ = true;
    emit cameraChanged();
    if (call_) startCamera();
}

void CallController::cameraOff() { stopCamera(QString()); }

void CallController::setAudioDucking(bool on) {
    if (audio_ducking_ == on) return;
    audio_ducking_ = on;
    writeSetting(keys().ducking, on);
    if (!on) {
        // Switching off ends a duck in progress at once. A share at volume 0.8 ducked by a gain of
        // 0.5 plays at 0.4; the gain returns to 1.0 and the call is given 0.8 again.
        duck_gain_ = 1.0;
        duck_until_ = 0;
        if (ducking_active_) {
            ducking_active_ = false;
            emit duckingActiveChanged();
        }
        if (call_) call_->set_share_volume(static_cast<float>(share_volume_));
    }
    emit audioDuckingChanged();
}

// Echo cancellation, noise suppression and gain control share one signal, and their setters do not
// open the microphone again, as setVoiceLowLatency does.
void CallController::setEchoCancellation(bool on) {
    if (echo_cancellation_ == on) return;
    echo_cancellation_ = on;
    writeSetting(keys().echoCancellation, on);
    emit audioProcessingChanged();
}

void CallController::setNoiseSuppression(bool on) {
    if (noise_suppression_ == on) return;
    noise_suppression_ = on;
    writeSetting(keys().noiseSuppression, on);
    emit audioProcessingChanged();
}

void CallController::setGainControl(bool on) {
    if (gain_control_ == on) return;
    gain_control_ = on;
    writeSetting(keys().gainControl, on);
    emit audioProcessingChanged();
}

void CallController::setVoiceLowLatency(bool on) {
    if (voice_low_latency_ == on) return;
    voice_low_latency_ = on;
    writeSetting(keys().lowLatency, on);
    emit audioProcessingChanged();
    // Comes after the member is set, so the microphone is opened again with the new mode in place.
    if (call_) openMicrophone();
}

void CallController::setNoiseGate(double threshold) {
    // A NaN passes every clamp and comparison and would reach the gate.
    if (!std::isfinite(threshold)) return;
    threshold = std::clamp(threshold, 0.0, 1.0);
    // Compared with the last accepted value, so a slow drag still gets through: from 0.5 a move to
    // 0.5005 is dropped, but 0.502 is taken.
    if (std::abs(threshold - noise_gate_) <= kGateStep) return;
    noise_gate_ = threshold;
    writeSetting(keys().noiseGate, threshold);
    emit audioProcessingChanged();
    applyVoiceState();
}

void CallController::setSoundEffects(bool on) {
    if (sound_effects_ == on) return;
    sound_effects_ = on;
    writeSetting(keys().soundEffects, on);
    emit soundEffectsChanged();
}

void CallController::setPushToTalk(bool on) {
    if (push_to_talk_ == on) return;
    push_to_talk_ = on;
    writeSetting(keys().pushToTalk, on);
    // A key held during the switch no longer counts as pressed, whichever way the switch goes.
    ptt_active_ = false;
    // The timer runs just while in a room; leaveRoom stops it as well.
    if (on && state_ == State::InRoom) {
        push_to_talk_timer_.start();
    } else {
        push_to_talk_timer_.stop();
    }
    emit pushToTalkChanged();
    emit pttActiveChanged();
    applyVoiceState();
}

void CallController::setPttKey(const QString& key) {
    // A key that is not in the list is refused silently: no signal, and the old key stays.
    if (ptt_key_ == key || !keys().pttKeys.contains(key)) return;
    ptt_key_ = key;
    writeSetting(keys().pttKey, key);
    emit pushToTalkChanged();
}

void CallController::setStatsEvery(int seconds) {
    // 0 means no printing, and a negative number is taken as that.
    seconds = std::max(seconds, 0);
    if (stats_every_ == seconds) return;
    stats_every_ = seconds;
    emit statsEveryChanged();
    if (call_) {
        // The old collector and timer go in any case, so a new interval starts with a fresh
        // collector. 2 seconds make a timer of 2000 ms.
        print_stats_.reset();
        stats_print_timer_.stop();
        if (seconds > 0) {
            print_stats_ = std::make_unique<StatsCollector>(*call_, SteadyClock::instance());
            stats_print_timer_.start(seconds * 1000);
        }
    }
}

// Null is allowed and just detaches. The new controller is followed at once, without waiting for
// its first change.
void CallController::setPeople(PeopleController* people) {
    if (people_ == people) return;
    // Cuts all connections from the old controller to this one; otherwise its later changes would
    // still arrive here.
    if (people_) disconnect(people_, nullptr, this, nullptr);
    people_ = people;
    if (people) {
        connect(people, &PeopleController::changed, this, &CallController::followPeople);
        connect(people, &PeopleController::ringNotice, this, &CallController::showNotice);
        followPeople();
    }
    emit peopleChanged();
}

void CallController::setShareSize(const QString& size) {
    if (share_size_ == size || !keys().shareSizes.contains(size)) return;
    share_size_ = size;
    writeSetting(keys().shareSize, size);
    KVEL_INFO("app", "a share sent at " << size.toStdString());
    emit shareSizeChanged();
    // A running share is changed on the fly. The result is ignored, so the choice stays stored
    // even if the share did not take it.
    if (sharing_ && call_) {
        const ShareSize parsed = parse_share_size(size);
        (void)set_share_size(*call_, parsed.lines, parsed.automatic);
    }
}

// Stored and announced; unlike the size and the bitrate, the new rate is not handed to a running
// share here. The latency and the codec are treated the same way.
void CallController::setShareFrameRate(int fps) {
    if (share_frame_rate_ == fps || !keys().frameRates.contains(fps)) return;
    share_frame_rate_ = fps;
    writeSetting(keys().shareFrameRate, fps);
    emit shareFrameRateChanged();
}

void CallController::setShareLatencyMs(int ms) {
    if (share_latency_ms_ == ms || !keys().latencies.contains(ms)) return;
    share_latency_ms_ = ms;
    writeSetting(keys().shareLatencyMs, ms);
    emit shareLatencyMsChanged();
}

void CallController::setShareBitrateMbps(int mbps) {
    if (share_bitrate_mbps_ == mbps || !keys().bitrates.contains(mbps)) return;
    share_bitrate_mbps_ = mbps;
    writeSetting(keys().shareBitrateMbps, mbps);
    KVEL_INFO("app", "share max bitrate set to " << mbps << " Mbit/s");
    emit shareBitrateMbpsChanged();
    // The call counts in bits per second: 6 becomes 6,000,000. The largest listed value gives
    // 12,000,000, well within 32 bits.
    if (sharing_ && call_) (void)set_share_bitrate(*call_, static_cast<uint32_t>(mbps) * 1'000'000U);
}

void CallController::setShareCodec(const QString& codec) {
    if (share_codec_ == codec || !keys().codecs.contains(codec)) return;
    share_codec_ = codec;
    writeSetting(keys().shareCodec, codec);
    emit shareCodecChanged();
}

void CallController::setShareCursor(bool on) {
    if (share_cursor_ == on) return;
    share_cursor_ = on;
    writeSetting(keys().shareCursor, on);
    emit shareCursorChanged();
}

void CallController::setShareAudioPid(int pid) {
    // Negative ids are taken as 0, so 0 is the single value for no process. It is not stored.
    pid = std::max(pid, 0);
    if (share_audio_pid_ == pid) return;
    share_audio_pid_ = pid;
    emit shareAudioPidChanged();
}

void CallController::setShareVolume(double volume) {
    if (std::isnan(volume)) return;
    volume = std::clamp(volume, 0.0, kMaxVolume);
    if (share_volume_ == volume) return;
    share_volume_ = volume;
    emit shareVolumeChanged();
    // share_volume_ keeps the user's volume and the duck gain is multiplied in here, so moving the
    // slider during a duck does not end it: 0.8 at a gain of 0.5 sends 0.4.
    if (call_) call_->set_share_volume(static_cast<float>(duck_gain_ * volume));
}

// The numbers are the device kinds that setDevice uses as indexes.
void CallController::setMicrophoneDevice(const QString& id) { setDevice(0, id); }
void CallController::setSpeakerDevice(const QString& id) { setDevice(1, id); }
void CallController::setCameraDevice(const QString& id) { setDevice(2, id); }

}  // namespace tolvenbridge::app
