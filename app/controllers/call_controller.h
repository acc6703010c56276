/*
 * Keeps the state of one user's calls in plain fields, shows it to QML through properties and
 * takes QML's requests through setters and invokable methods. A request goes down to the engine
 * objects owned here; what the engine reports comes back as tasks tagged with the number of their
 * call, which run on the controller's thread, update the fields and emit the change signals that
 * make QML read again. Members are destroyed from the last to the first, so the call and its
 * helpers near the end go before the timers, pool and models above them. Ducking and the
 * shortening of the own name are free functions at the end, which need no controller.
 */
#pragma once

// The one object through which the window runs calls and rooms: the QML
// element CallController of Tolvenbridge.Call 1.0. This header fixes the
// whole interface QML sees, member by member in the meta-object's order;
// documents, the fake controller of the QML bench and the order test all
// rely on that order, so members are filled in, never added, removed or
// moved.

#include "app/models/chat_model.h"
#include "app/models/members_model.h"
#include "app/controllers/people_controller.h"
#include "app/video/video_view.h"

#include "app/controllers/attachment_files.h"
#include "app/shell/sound_cues.h"
#include "engine/src/people/links.h"

#include <QAbstractItemModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// Named here only for the pointers in the probe signatures, so including this header does not pull
// in Qt's network module.
class QTcpSocket;

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace libkvel {
// The vector of these in PeerList stands inside a function signature, where an incomplete type is
// allowed. Code that builds or calls a PeerList has to include the full definition.
class PeerId;
}
namespace tolvenbridge {
// Most of these are held below through std::unique_ptr, which accepts an incomplete type as long
// as the place that destroys it sees the full one. That is why the destructor is declared here and
// defined elsewhere.
class Call;
class InCall;
class Preview;
class ScreenAwake;
class StatsCollector;
class SwitchableOutput;
class VoiceChannel;
// A parameter or return type may stay incomplete in a declaration, as this one does in start() and
// CallStats does in sampleStats(). A std::optional member such as current_room_ may not, so its
// type has to come from an include.
struct CallConfig;
struct CallHandlers;
struct CallStats;
struct ChatMessage;
struct Presence;
struct StreamDescription;
}  // namespace tolvenbridge

namespace tolvenbridge::app {

class PushToTalkKeys;
class SharePicker;

// Several properties share one NOTIFY signal, so all the fields behind a signal must be written
// before it is emitted: a directly connected reader runs inside the emit and would otherwise see a
// mix of old and new values. The types ChatModel, VideoView and PeopleController are included in
// full rather than declared, since Qt 6's meta-object code needs complete types for pointer
// properties.
class CallController : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QStringList invites READ invites NOTIFY invitesChanged)
    Q_PROPERTY(QVariantList recentRooms READ recentRooms NOTIFY recentRoomsChanged)
    Q_PROPERTY(QVariantList pinnedRooms READ pinnedRooms NOTIFY pinnedRoomsChanged)
    Q_PROPERTY(bool currentRoomPinned READ currentRoomPinned NOTIFY pinnedRoomsChanged)
    Q_PROPERTY(QString audioRoute READ audioRoute NOTIFY audioRouteChanged)
    Q_PROPERTY(QString group READ group NOTIFY groupChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString server READ server WRITE setServer NOTIFY serverChanged)
    Q_PROPERTY(bool forceServer READ forceServer WRITE setForceServer NOTIFY forceServerChanged)
    Q_PROPERTY(QString serverStatus READ serverStatus NOTIFY serverStatusChanged)
    Q_PROPERTY(int serverPingMs READ serverPingMs NOTIFY serverPingChanged)
    Q_PROPERTY(bool serverOnline READ serverOnline NOTIFY serverPingChanged)
    Q_PROPERTY(QString callRoute READ callRoute NOTIFY callLinkChanged)
    Q_PROPERTY(int callPingMs READ callPingMs NOTIFY callLinkChanged)
    Q_PROPERTY(int callLossPct READ callLossPct NOTIFY callLinkChanged)
    Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateChanged)
    Q_PROPERTY(QString updateUrl READ updateUrl NOTIFY updateChanged)
    Q_PROPERTY(QString updateNotes READ updateNotes NOTIFY updateChanged)
    Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY updateChanged)
    Q_PROPERTY(bool updating READ updating NOTIFY updateProgressChanged)
    Q_PROPERTY(double updateProgress READ updateProgress NOTIFY updateProgressChanged)
    Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY avatarChanged)
    Q_PROPERTY(QAbstractItemModel* members READ members CONSTANT)
    Q_PROPERTY(double maxVolume READ maxVolume CONSTANT)
    Q_PROPERTY(tolvenbridge::app::ChatModel* chat READ chat CONSTANT)
    Q_PROPERTY(QVariantList draftFiles READ draftFiles NOTIFY draftFilesChanged)
    Q_PROPERTY(bool draftReady READ draftReady NOTIFY draftFilesChanged)
    Q_PROPERTY(int cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY mutedChanged)
    Q_PROPERTY(bool deafened READ deafened WRITE setDeafened NOTIFY deafenedChanged)
    Q_PROPERTY(double shareVolume READ shareVolume WRITE setShareVolume NOTIFY shareVolumeChanged)
    Q_PROPERTY(bool speaking READ speaking NOTIFY speakingChanged)
    Q_PROPERTY(QVariantList microphoneDevices READ microphoneDevices NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList speakerDevices READ speakerDevices NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList cameraDevices READ cameraDevices NOTIFY devicesChanged)
    Q_PROPERTY(QString microphoneDevice READ microphoneDevice WRITE setMicrophoneDevice NOTIFY microphoneDeviceChanged)
    Q_PROPERTY(QString speakerDevice READ speakerDevice WRITE setSpeakerDevice NOTIFY speakerDeviceChanged)
    Q_PROPERTY(QString cameraDevice READ cameraDevice WRITE setCameraDevice NOTIFY cameraDeviceChanged)
    Q_PROPERTY(bool camera READ camera WRITE setCamera NOTIFY cameraChanged)
    Q_PROPERTY(bool cameraMirrored READ cameraMirrored NOTIFY cameraMirroredChanged)
    Q_PROPERTY(bool sharing READ sharing NOTIFY sharingChanged)
    Q_PROPERTY(bool choosing READ choosing NOTIFY choosingChanged)
    Q_PROPERTY(QString shareSize READ shareSize WRITE setShareSize NOTIFY shareSizeChanged)
    Q_PROPERTY(int shareFrameRate READ shareFrameRate WRITE setShareFrameRate NOTIFY shareFrameRateChanged)
    Q_PROPERTY(int shareLatencyMs READ shareLatencyMs WRITE setShareLatencyMs NOTIFY shareLatencyMsChanged)
    Q_PROPERTY(int shareBitrateMbps READ shareBitrateMbps WRITE setShareBitrateMbps NOTIFY shareBitrateMbpsChanged)
    Q_PROPERTY(QString shareCodec READ shareCodec WRITE setShareCodec NOTIFY shareCodecChanged)
    Q_PROPERTY(bool shareCursor READ shareCursor WRITE setShareCursor NOTIFY shareCursorChanged)
    Q_PROPERTY(int shareAudioPid READ shareAudioPid WRITE setShareAudioPid NOTIFY shareAudioPidChanged)
    Q_PROPERTY(QVariantList audioApps READ audioApps NOTIFY audioAppsChanged)
    Q_PROPERTY(bool audioDucking READ audioDucking WRITE setAudioDucking NOTIFY audioDuckingChanged)
    Q_PROPERTY(bool duckingActive READ duckingActive NOTIFY duckingActiveChanged)
    Q_PROPERTY(bool echoCancellation READ echoCancellation WRITE setEchoCancellation NOTIFY audioProcessingChanged)
    Q_PROPERTY(bool noiseSuppression READ noiseSuppression WRITE setNoiseSuppression NOTIFY audioProcessingChanged)
    Q_PROPERTY(bool gainControl READ gainControl WRITE setGainControl NOTIFY audioProcessingChanged)
    Q_PROPERTY(bool voiceLowLatency READ voiceLowLatency WRITE setVoiceLowLatency NOTIFY audioProcessingChanged)
    Q_PROPERTY(double noiseGate READ noiseGate WRITE setNoiseGate NOTIFY audioProcessingChanged)
    Q_PROPERTY(double micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(bool testingMic READ testingMic NOTIFY testingMicChanged)
    Q_PROPERTY(bool soundEffects READ soundEffects WRITE setSoundEffects NOTIFY soundEffectsChanged)
    Q_PROPERTY(bool pushToTalk READ pushToTalk WRITE setPushToTalk NOTIFY pushToTalkChanged)
    Q_PROPERTY(QString pttKey READ pttKey WRITE setPttKey NOTIFY pushToTalkChanged)
    Q_PROPERTY(bool pttActive READ pttActive NOTIFY pttActiveChanged)
    Q_PROPERTY(QString watching READ watching NOTIFY watchingChanged)
    Q_PROPERTY(QVariantMap watched READ watched NOTIFY watchedChanged)
    Q_PROPERTY(tolvenbridge::app::VideoView* video READ video WRITE setVideo NOTIFY videoChanged)
    Q_PROPERTY(tolvenbridge::app::VideoView* preview READ preview WRITE setPreview NOTIFY previewChanged)
    Q_PROPERTY(tolvenbridge::app::VideoView* sharePreview READ sharePreview WRITE setSharePreview NOTIFY
                   sharePreviewChanged)
    Q_PROPERTY(QVariantList stats READ stats NOTIFY statsChanged)
    Q_PROPERTY(QString quality READ quality NOTIFY statsChanged)
    Q_PROPERTY(QString qualityReason READ qualityReason NOTIFY statsChanged)
    Q_PROPERTY(int statsEvery READ statsEvery WRITE setStatsEvery NOTIFY statsEveryChanged)
    Q_PROPERTY(tolvenbridge::app::PeopleController* people READ people WRITE setPeople NOTIFY peopleChanged)

public:
    // The numbers are spelled out because QML sees them through the enum's registration; a script
    // that compares with a bare 2 depends on InRoom keeping that value.
    enum class State { Idle = 0, Joining = 1, InRoom = 2 };
    Q_ENUM(State)

    // What the controller reaches devices, settings and the platform
    // through (environment.h), and the holders engine threads hand
    // pictures to (pictures.h).
    struct Environment;
    // Both holders are kept through std::shared_ptr, so whoever has a copy can still finish
    // handing over a picture after the controller has dropped its own.
    class Pictures;
    class Cameras;

    // How one peer is heard on this machine: a volume factor and a local mute, kept apart so that
    // unmuting brings the old volume back. It is distinct from PeerCard::muted, which describes
    // the peer itself. The defaulted comparison is exact in both fields, so 1.0 and 1.0001 count
    // as different settings.
    struct Hearing {
        double volume = 1.0;
        bool mutedHere = false;
        bool operator==(const Hearing&) const = default;
    };

    // The window's controller, on this system's environment.
    explicit CallController(QObject* parent = nullptr);
    // A controller on the given environment (tests give one of their own).
    explicit CallController(Environment environment, QObject* parent = nullptr);
    // Defined where the held types are complete. After its body the members go in reverse order,
    // and two of them block: share_thread_ asks its thread to stop and joins it, and pool_ waits
    // for its running tasks. Work that touches members declared below those two must therefore be
    // over before the body ends.
    ~CallController() override;

    // The saved state, read once by the constructor.
    void loadSettings();
    void loadDevices();
    void loadHearing();
    // kind 0 microphone, 1 speaker, 2 camera; the device setters' body.
    void setDevice(int kind, const QString& id);
    // The key is the one hearingKey() gives for a peer, not a row or a display name. The value
    // replaces volume and mute together, so a caller changing one of them starts from hearingFor()
    // and keeps the other.
    void setHearing(const QString& key, Hearing value);
    // The hearing stored under a key ({1.0, false} when none is).
    Hearing hearingFor(const QString& key) const;
    QString hearingKey(const libkvel::PeerId& peer);
    // Checks the server setting and writes it into the configuration; false
    // (with the notice) when it is no server address.
    bool validServer(CallConfig& config);
    // These readers are plain C++ methods without Q_PROPERTY or Q_INVOKABLE, so QML cannot reach
    // them. The names are kept beside the device ids that the properties of the same devices
    // carry; setDevice() takes an id, not a name.
    QString microphoneName() const { return microphone_name_; }
    QString speakerName() const { return speaker_name_; }
    QString cameraName() const { return camera_name_; }
    uint32_t cameraGeneration() const { return camera_generation_; }
    // The number to pass to post() with work that belongs to the present call. Read it when the
    // work starts, not when it ends: read at the end it would match whatever call is running by
    // then, and the check would no longer reject late results.
    uint64_t callGeneration() const { return call_generation_; }
    // Dereferenced without a check, so every constructor has to leave environment_ set.
    const Environment& environment() const { return *environment_; }
    const SoundCues& cues() const { return cues_; }
    // The running call, or null.
    Call* call() const { return call_.get(); }
    // Queues a task to the controller's thread, run there only while the
    // generation is still the current call's; any thread may post.
    void post(uint64_t generation, std::function<void()> task);
    // Where the member rows take their ids from (empty: the call's
    // connected peers and its lost ones).
    using PeerList = std::function<std::vector<libkvel::PeerId>()>;
    void setMemberSources(PeerList peers, PeerList lost);
    // What plays the sound cues (empty: the default speaker's cue player).
    void setCuePlayer(std::function<void(const QByteArray&)> play);
    // The factor that ducking puts on the shared sound, separate from shareVolume: the user's own
    // setting stays as it was while the gain falls and rises. With a share volume of 0.5 and a
    // gain of 0.38, the product is 0.19.
    double duckGain() const { return duck_gain_; }
    void updateDucking();
    void refreshMembers();

    State state() const { return state_; }
    QStringList invites() const { return invites_; }
    QVariantList recentRooms() const { return recent_rooms_; }
    QVariantList pinnedRooms() const { return pinned_rooms_; }
    // Worked out on each read, with pinnedRoomsChanged as its only notice. Moving to another room
    // can change the answer while the list stays the same, so a binding stays right only if that
    // signal is emitted then too.
    bool currentRoomPinned() const;
    QString audioRoute() const { return audio_route_; }
    QString group() const { return group_; }
    QString notice() const { return notice_; }
    QString name() const { return name_; }
    void setName(const QString& name);
    QString server() const { return server_; }
    void setServer(const QString& server);
    bool forceServer() const { return force_server_; }
    void setForceServer(bool on);
    QString serverStatus() const { return server_status_; }
    int serverPingMs() const { return server_ping_ms_; }
    // Derived from the ping rather than stored, so the two cannot disagree, and they share
    // serverPingChanged. A ping of 0 ms, as a server on the same machine may give, counts as
    // online; the initial -1 does not.
    bool serverOnline() const { return server_ping_ms_ >= 0; }
    QString callRoute() const { return call_route_; }
    int callPingMs() const { return call_ping_ms_; }
    int callLossPct() const { return call_loss_pct_; }
    QString updateVersion() const { return update_version_; }
    QString updateUrl() const { return update_url_; }
    QString updateNotes() const { return update_notes_; }
    QString updateStatus() const { return update_status_; }
    bool updating() const { return updating_; }
    double updateProgress() const { return update_progress_; }
    QString avatarUrl() const { return avatar_url_; }
    // The model is a member of the controller, so the pointer holds for the controller's whole
    // life and must not be deleted by its user. CONSTANT refers to the pointer alone: changes of
    // rows reach the views through the model's own signals.
    QAbstractItemModel* members() { return &members_; }
    double maxVolume() const { return kMaxVolume; }
    ChatModel* chat() { return &chat_; }
    // Built on each call and returned by value, so a list QML already holds does not follow later
    // changes; draftFilesChanged is what makes it, and draftReady with it, read again.
    QVariantList draftFiles() const;
    bool draftReady() const;
    int cameras() const { return cameras_; }
    bool muted() const { return muted_; }
    void setMuted(bool on);
    bool deafened() const { return deafened_; }
    void setDeafened(bool on);
    double shareVolume() const { return share_volume_; }
    void setShareVolume(double volume);
    bool speaking() const { return speaking_; }
    QVariantList microphoneDevices() const { return microphone_devices_; }
    QVariantList speakerDevices() const { return speaker_devices_; }
    QVariantList cameraDevices() const { return camera_devices_; }
    QString microphoneDevice() const { return microphone_device_; }
    void setMicrophoneDevice(const QString& id);
    QString speakerDevice() const { return speaker_device_; }
    void setSpeakerDevice(const QString& id);
    QString cameraDevice() const { return camera_device_; }
    void setCameraDevice(const QString& id);
    bool camera() const { return camera_; }
    void setCamera(bool on);
    bool cameraMirrored() const { return camera_mirrored_; }
    bool sharing() const { return sharing_; }
    bool choosing() const { return choosing_; }
    QString shareSize() const { return share_size_; }
    void setShareSize(const QString& size);
    int shareFrameRate() const { return share_frame_rate_; }
    void setShareFrameRate(int fps);
    int shareLatencyMs() const { return share_latency_ms_; }
    void setShareLatencyMs(int ms);
    int shareBitrateMbps() const { return share_bitrate_mbps_; }
    void setShareBitrateMbps(int mbps);
    QString shareCodec() const { return share_codec_; }
    void setShareCodec(const QString& codec);
    bool shareCursor() const { return share_cursor_; }
    void setShareCursor(bool on);
    int shareAudioPid() const { return share_audio_pid_; }
    void setShareAudioPid(int pid);
    QVariantList audioApps() const { return audio_apps_; }
    bool audioDucking() const { return audio_ducking_; }
    void setAudioDucking(bool on);
    bool duckingActive() const { return ducking_active_; }
    bool echoCancellation() const { return echo_cancellation_; }
    void setEchoCancellation(bool on);
    bool noiseSuppression() const { return noise_suppression_; }
    void setNoiseSuppression(bool on);
    bool gainControl() const { return gain_control_; }
    void setGainControl(bool on);
    bool voiceLowLatency() const { return voice_low_latency_; }
    void setVoiceLowLatency(bool on);
    double noiseGate() const { return noise_gate_; }
    void setNoiseGate(double threshold);
    double micLevel() const { return mic_level_; }
    bool testingMic() const { return testing_mic_; }
    // Samples the microphone test holds for the speaker (0 when off).
    size_t micQueued() const;
    bool soundEffects() const { return sound_effects_; }
    void setSoundEffects(bool on);
    bool pushToTalk() const { return push_to_talk_; }
    void setPushToTalk(bool on);
    QString pttKey() const { return ptt_key_; }
    void setPttKey(const QString& key);
    bool pttActive() const { return ptt_active_; }
    QString watching() const { return watching_; }
    QVariantMap watched() const;
    // Read from a QPointer, so the result is null once QML has destroyed the view, even if
    // setVideo() was not called. Callers have to test it on each use rather than keep the raw
    // pointer.
    VideoView* video() const { return video_; }
    void setVideo(VideoView* view);
    VideoView* preview() const { return preview_; }
    void setPreview(VideoView* view);
    VideoView* sharePreview() const { return share_preview_; }
    void setSharePreview(VideoView* view);
    QVariantList stats() const { return stats_; }
    QString quality() const { return quality_; }
    QString qualityReason() const { return quality_reason_; }
    int statsEvery() const { return stats_every_; }
    void setStatsEvery(int seconds);
    PeopleController* people() const { return people_; }
    void setPeople(PeopleController* people);

    Q_INVOKABLE void create();
    Q_INVOKABLE void join(const QString& link);
    Q_INVOKABLE bool isRoomLink(const QString& link) const;
    Q_INVOKABLE bool isThisRoom(const QString& link) const;
    Q_INVOKABLE void joinInstead(const QString& link);
    Q_INVOKABLE void enter(const QString& group);
    Q_INVOKABLE void leave();
    Q_INVOKABLE void forgetRoom(const QString& link);
    // A default argument makes moc register the method twice, once with the parameter and once
    // without. Adding or dropping a default therefore shifts the meta-object's method order just
    // as a new method would.
    Q_INVOKABLE void pinCurrentRoom(const QString& title = QString());
    Q_INVOKABLE void pinRoom(const QString& link, const QString& title = QString());
    Q_INVOKABLE void unpinRoom(const QString& link);
    Q_INVOKABLE bool isPinned(const QString& link) const;
    Q_INVOKABLE void share(bool window, bool sound);
    Q_INVOKABLE void stopSharing();
    Q_INVOKABLE void watch(const QString& id);
    Q_INVOKABLE void setVolume(const QString& id, double volume);
    Q_INVOKABLE void setMutedHere(const QString& id, bool muted);
    Q_INVOKABLE void addFriend(const QString& id);
    Q_INVOKABLE void ring(const QString& person);
    Q_INVOKABLE void acceptRing(const QString& id);
    // The view type is written with its full namespace because the meta-object stores parameter
    // types as text, and a shortened name may not match the registered type when QML makes the
    // call.
    Q_INVOKABLE void setCameraView(const QString& id, tolvenbridge::app::VideoView* view);
    Q_INVOKABLE bool say(const QString& text);
    Q_INVOKABLE void attachFiles(const QList<QUrl>& urls);
    Q_INVOKABLE bool attachClipboard();
    // Takes the draft's key, not its row: rows move up when an earlier draft is removed, keys
    // stay.
    Q_INVOKABLE void removeDraftFile(int key);
    Q_INVOKABLE void fetchFile(const QString& id);
    Q_INVOKABLE void stopFetching(const QString& id);
    Q_INVOKABLE void openFile(const QString& id);
    Q_INVOKABLE void showFile(const QString& id);
    Q_INVOKABLE QString saveFile(const QString& id);
    Q_INVOKABLE void copy(const QString& text);
    Q_INVOKABLE void listDevices();
    Q_INVOKABLE void testServer();
    Q_INVOKABLE void pingServer();
    // With no argument, manual is false, so a caller acting on a user's click has to pass true to
    // be told apart from a routine check.
    Q_INVOKABLE void checkUpdates(bool manual = false);
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void listAudioApps();
    Q_INVOKABLE bool setAvatarFile(const QUrl& url);
    Q_INVOKABLE void clearAvatar();
    Q_INVOKABLE void toggleMicTest();
    Q_INVOKABLE void stopMicTest();
    Q_INVOKABLE void playRingCue();

signals:
    void stateChanged();
    void invitesChanged();
    void groupChanged();
    void recentRoomsChanged();
    void pinnedRoomsChanged();
    void audioRouteChanged();
    // Unlike the property notices, this signal and incomingChatMessage carry their data as
    // arguments: they report an event, and there is no property to read it from afterwards.
    void roomActivity(const QString& title, const QString& detail);
    void noticeChanged();
    void nameChanged();
    void serverChanged();
    void forceServerChanged();
    void serverStatusChanged();
    void serverPingChanged();
    void callLinkChanged();
    // Stands for version, address, notes and status together, while the progress of an
    // installation has its own signal. Frequent progress steps thus do not make QML evaluate the
    // bindings on the notes again.
    void updateChanged();
    void updateProgressChanged();
    void avatarChanged();
    void shareCursorChanged();
    void shareAudioPidChanged();
    void audioAppsChanged();
    void audioDuckingChanged();
    void duckingActiveChanged();
    void micLevelChanged();
    void testingMicChanged();
    void soundEffectsChanged();
    void pushToTalkChanged();
    void pttActiveChanged();
    void incomingChatMessage(const QString& sender, const QString& text);
    void camerasChanged();
    void mutedChanged();
    void deafenedChanged();
    void shareVolumeChanged();
    void speakingChanged();
    void devicesChanged();
    void microphoneDeviceChanged();
    void speakerDeviceChanged();
    void cameraDeviceChanged();
    void cameraChanged();
    void cameraMirroredChanged();
    void sharingChanged();
    void choosingChanged();
    void shareSizeChanged();
    void shareFrameRateChanged();
    void shareLatencyMsChanged();
    void shareBitrateMbpsChanged();
    void shareCodecChanged();
    // Shared by the three processing switches, the low-latency switch and the noise gate; changing
    // one makes QML read all five again.
    void audioProcessingChanged();
    void watchingChanged();
    void watchedChanged();
    void videoChanged();
    void previewChanged();
    void sharePreviewChanged();
    // Covers the list, the quality and its reason, so the three should come from the same sample
    // before it is emitted.
    void statsChanged();
    void statsEveryChanged();
    void peopleChanged();
    void draftFilesChanged();

private:
    // Volumes are factors with 1.0 as the unchanged level, so this allows up to twice the level.
    // QML gets the figure through maxVolume and need not repeat it.
    static constexpr double kMaxVolume = 2.0;

    // A file going with the message being written.
    struct DraftFile {
        // Identifies the draft while its file is prepared, since its place in draft_files_ can
        // change meanwhile. With keys 4, 5 and 6, removing 5 moves 6 from index 2 to index 1; a
        // result that arrives for key 6 still finds its draft, where index 2 would be past the
        // end.
        int key = 0;
        QString path;
        // Empty until preparation has given a result, so an empty value means not ready rather
        // than an empty file.
        std::optional<PreparedFile> prepared;
        // Shared and atomic so that the thread doing the work can read it while the controller
        // sets it, and can still read it after the draft has been erased from the list.
        std::shared_ptr<std::atomic<bool>> cancel;
    };

    // Steps of the settings' effect on a running call and on the people
    // controller; the room, device and people work fills them.
    void showNotice(const QString& text);
    void sendPresence();
    void applyVoiceState();
    void openMicrophone();
    void openSpeaker();
    void startCamera();
    void cameraOff();
    void followPeople();
    void tellPeopleServer();
    void recordLeftRoom();
    void loadPinnedRooms();
    void loadRecentRooms();
    void ownAvatar();
    void refreshVoiceLevel();
    void refreshStats();
    void printStatsReport();
    void logStats();
    void pollPushToTalk();
    // ---- devices, camera, push-to-talk and statistics
    void openCamera();
    void startStatistics();
    CallStats sampleStats(StatsCollector& collector);
    std::unique_ptr<PushToTalkKeys> ptt_keys_;
    // Tells "not tried yet" from "tried and got nothing", which a null ptt_keys_ alone could not.
    // Without it a poll might attempt the creation again each time.
    bool ptt_keys_made_ = false;
    // When the key was first seen up while held, on the environment's
    // steady clock (µs); only while ptt_counting_.
    int64_t ptt_released_us_ = 0;
    // Needed beside the time because any clock value, 0 included, may be a real moment; there is
    // no number left to mean "not counting".
    bool ptt_counting_ = false;
    // QML owns the views. An entry whose view was destroyed stays in the map and reads as null, so
    // each use has to test the pointer and not just the presence of the key.
    std::map<QString, QPointer<VideoView>> camera_views_;
    // ---- sharing and watching
    struct ShareOutcome;
    // The outcome comes by reference to a shared pointer; work that goes on after this call
    // returns must take a copy of the pointer to keep the outcome alive.
    void shareScreen(const std::shared_ptr<ShareOutcome>& outcome);
    void setChoosing(bool on);
    void updateWatched();
    void dropSharePreview();
    // The own share's preview, fed from the share's source while it runs.
    std::shared_ptr<Preview> own_share_preview_;
    QVariantMap watched_;
    // The session's share picker, for the window's controller only.
    std::unique_ptr<SharePicker> share_picker_;
    // ---- end of devices, camera, push-to-talk, sharing and statistics
    void setAudioRoute(const QString& route);
    void writeSetting(const QString& key, const QVariant& value);
    // The server probes: a TCP connection timed to its establishment, whose
    // first outcome ends it.
    QTcpSocket* startProbe(const QString& server, int timeout_ms, std::function<void(QTcpSocket*, int ms)> connected,
                           std::function<void(QTcpSocket*, const QString& error)> failed,
                           std::function<void(QTcpSocket*)> timed_out);
    void pingDone(QTcpSocket* socket, int ms);
    void serverTestDone(QTcpSocket* socket, const QString& text);
    // The microphone played back on the speaker, while testingMic.
    struct MicTest;
    // The deleter of mic_test_, so resetting that pointer ends the test by way of this operator. A
    // named deleter defined elsewhere also lets MicTest stay incomplete here. std::unique_ptr does
    // not call it for a null pointer, so it has no empty case to handle.
    struct MicTestEnd {
        void operator()(MicTest* test) const;
    };

    // Starting and leaving a call.
    void start(CallConfig config, State state);
    void leaveRoom(const QString& message);
    void talk();
    void fillInvites();
    void followGroupReset();
    void savePinnedRooms();
    void saveRecentRooms();
    void updatePeoplePresence();
    // The generation is fixed when the handlers are made, so an event is judged by the call it
    // came from. If call 7 is left and call 8 begins, an event queued by 7 still carries 7 and is
    // dropped.
    CallHandlers handlers(uint64_t generation);
    // The check belongs at the moment of running, not of posting: a call can end while its task
    // waits in the queue, and a task matched earlier would then act on the next call's state.
    void runIfCurrent(uint64_t generation, const std::function<void()>& task);
    // Milliseconds, the unit of duck_until_; the push-to-talk release time is in microseconds, so
    // the two cannot be compared without a factor of 1000.
    int64_t steadyMs() const;
    // The GUI-thread side of the call's events; an empty error is success.
    void peerJoined(const libkvel::PeerId& peer);
    void peerLeft(const libkvel::PeerId& peer);
    // Success and failure arrive by the same path, so the error has to be looked at before the
    // stream is used. The share flag tells a shared screen from a camera of the same peer, since
    // the hex is the same for both.
    void streamOffered(const QString& hex, const QString& error, const QString& name, bool share);
    void streamGone(const QString& hex, bool share);
    void chatReceived(const ChatMessage& message);
    void presenceReceived(const QString& hex, const Presence& presence);
    void publishEnded(unsigned slot, const QString& error);
    void playCue(const QByteArray& cue);
    void peerAvatar(const QString& hex, const Presence& presence);
    // A member's name from its presence, or its short hex.
    QString cardName(const QString& hex) const;
    // A received picture of at most this size is fetched at once.
    static constexpr uint64_t kAutoFetchBytes = 16'777'216;
    // Steps later work fills.
    void setWatching(const QString& id);
    void endSharing();
    void stopCamera(const QString& message);
    void cleanChatFolder();

    // Chat drafts, received files and avatars (call_controller_chat.cpp).
    void prepareDraftFile(const QString& path);
    void draftPrepared(int key, Result<PreparedFile> result);
    void clearDrafts();
    void fileFetched(const FileId& id, Result<std::string> result);
    QString localFilePath(const QString& id) const;
    QString chatFolder() const;
    int next_draft_key_ = 0;
    int avatar_version_ = 0;
    std::vector<uint8_t> own_avatar_jpeg_;

    struct PeerCard {
        QString name;
        bool muted = false;
        bool deafened = false;
        QString avatar;
        // Equal bytes give equal digests, so a presence that repeats the same picture can be
        // recognised without making the avatar again.
        QByteArray avatarDigest;  // SHA-256 of the bytes the avatar was made from
    };
    // Keyed by the peer's hex. Reading with operator[] would add an empty card for an unknown
    // peer, so lookups that must not create one need find().
    std::map<QString, PeerCard> peer_cards_;
    std::optional<CallTarget> current_room_;
    std::vector<ServerAddress> room_hints_;
    QString group_link_;
    // Null until there is one. A shared pointer fixes its deleter when it is created, which lets
    // the type stay incomplete in this header.
    std::shared_ptr<Presence> sent_presence_;
    std::map<QString, Hearing> applied_gains_;
    bool microphone_allowed_ = false;
    bool talking_ = false;
    PeerList member_peers_;
    PeerList member_lost_;
    std::function<void(const QByteArray&)> cue_play_;
    // The void pointer keeps some player alive without naming its type; the right destructor is
    // still run, because the shared pointer remembers it from its creation.
    std::shared_ptr<void> cue_player_;

    // First made, last gone: the factories outlive everything they made.
    std::unique_ptr<Environment> environment_;

    MembersModel members_;
    ChatModel chat_;

    State state_ = State::Idle;
    QStringList invites_;
    QVariantList recent_rooms_;
    QVariantList pinned_rooms_;
    QString audio_route_;
    QString group_;
    QString notice_;
    QString name_;
    QString server_;
    bool force_server_ = false;
    QString server_status_;
    // Negative means no measured time, and serverOnline() looks at nothing but this sign. A failed
    // probe has to bring the field back below zero, or the server would go on looking reachable.
    int server_ping_ms_ = -1;
    QString call_route_;
    // Starts at -1 for unknown, while the loss beside it starts at 0, which is also a real value.
    // Whether there is a measurement can be told from the ping, not from the loss.
    int call_ping_ms_ = -1;
    int call_loss_pct_ = 0;
    QString update_version_;
    QString update_url_;
    QString update_notes_;
    QString update_status_;
    bool updating_ = false;
    double update_progress_ = 0.0;
    QString avatar_url_;
    int cameras_ = 0;
    bool muted_ = false;
    bool deafened_ = false;
    double share_volume_ = 1.0;
    bool speaking_ = false;
    QVariantList microphone_devices_;
    QVariantList speaker_devices_;
    QVariantList camera_devices_;
    QString microphone_device_;
    QString speaker_device_;
    QString camera_device_;
    bool camera_ = false;
    bool camera_mirrored_ = true;
    bool sharing_ = false;
    bool choosing_ = false;
    QString share_size_;
    int share_frame_rate_ = 60;
    int share_latency_ms_ = 500;
    int share_bitrate_mbps_ = 6;
    QString share_codec_;
    bool share_cursor_ = true;
    int share_audio_pid_ = 0;
    QVariantList audio_apps_;
    bool audio_ducking_ = true;
    bool ducking_active_ = false;
    bool echo_cancellation_ = true;
    bool noise_suppression_ = true;
    bool gain_control_ = true;
    bool voice_low_latency_ = false;
    double noise_gate_ = 0.0;
    double mic_level_ = 0.0;
    bool testing_mic_ = false;
    bool sound_effects_ = true;
    bool push_to_talk_ = false;
    QString ptt_key_;
    bool ptt_active_ = false;
    QString watching_;
    // These pointers clear themselves when QML deletes a view, but without emitting videoChanged
    // or its siblings; code that draws into them must test for null first.
    QPointer<VideoView> video_;
    QPointer<VideoView> preview_;
    QPointer<VideoView> share_preview_;
    QVariantList stats_;
    QString quality_;
    QString quality_reason_;
    // In seconds, as its setter takes it. QTimer intervals are milliseconds, so 5 here corresponds
    // to 5000 there.
    int stats_every_ = 0;
    QPointer<PeopleController> people_;

    QString microphone_name_;
    QString speaker_name_;
    QString camera_name_;
    // The hearing per key. hearingFor() is const and gives the default for a missing key without
    // adding an entry, so looking up strangers does not make the map grow.
    std::map<QString, Hearing> hearing_;
    QString room_link_;
    QStringList met_names_;
    bool met_someone_ = false;
    // With duck_until_ and ducking_active_, this matches the three fields of Ducking and their
    // starting values. All three have to be carried from one tick to the next: losing the time
    // would cut the hold short, and losing the gain would make the sound jump.
    double duck_gain_ = 1.0;
    int64_t duck_until_ = 0;
    SoundCues cues_;
    int stats_printed_ = 0;
    uint32_t camera_generation_ = 0;
    uint64_t call_generation_ = 0;
    std::shared_ptr<Pictures> share_pictures_;
    std::shared_ptr<Pictures> camera_pictures_;
    std::shared_ptr<Cameras> peer_cameras_;
    std::vector<DraftFile> draft_files_;
    // Its destructor waits for running tasks, so a task must not in turn wait for the controller's
    // thread, or both would stand still.
    QThreadPool pool_;
    // The timers are members, not child objects, so moving the controller to another thread would
    // leave them behind unless they are given it as parent.
    QTimer ping_timer_;
    QTimer level_timer_;
    QTimer route_timer_;
    QTimer stats_print_timer_;
    QTimer stats_timer_;
    QTimer push_to_talk_timer_;
    // Assigning a new thread here first asks the old one to stop and joins it, just as destruction
    // does. The assigning thread blocks meanwhile, so the share's work has to heed the stop
    // request and must not wait for the controller's thread.
    std::jthread share_thread_;
    std::unique_ptr<ScreenAwake> screen_awake_;
    std::unique_ptr<InCall> in_call_;
    std::unique_ptr<VoiceChannel> voice_;
    std::unique_ptr<SwitchableOutput> speaker_;
    // Declared after the voice channel and the speaker so that it is destroyed before them; moved
    // above them, the call would for a moment outlive the sound objects it may be using.
    std::unique_ptr<Call> call_;
    // There are three collectors, and sampleStats() takes one by mutable reference, so each reader
    // keeps its own state between samples. With one shared collector, a sample for one reader
    // could disturb the interval measured for another.
    std::unique_ptr<StatsCollector> route_stats_;
    std::unique_ptr<StatsCollector> print_stats_;
    std::unique_ptr<StatsCollector> minute_stats_;
    std::unique_ptr<MicTest, MicTestEnd> mic_test_;
    // The offered file's SHA-256 as the signed manifest names it.
    QString update_sha256_;
};

// The shared sound's ducking while people speak, one 60 ms tick at a time:
// held down for 450 ms after the last speech heard, falling fast towards
// 0.38 and rising slowly back to 1. True when the gain moved enough
// (more than 0.002) to hand the call a new share volume.
struct Ducking {
    double gain = 1.0;
    // The end of the hold, not its start. With speech last heard at 10,000 it is 10,450: the tick
    // at 10,420 still holds the gain down, and the one at 10,480 may let it rise. The initial 0
    // lies in the past, so nothing is held at first.
    int64_t until = 0;  // steady milliseconds
    bool active = false;
};
// The state and the time are both passed in, so a sequence of ticks can be replayed without a
// clock; now_ms must come from the same clock as until. A step from 0.500 to 0.515 returns true,
// one from 0.9990 to 0.9995 false. False does not mean that nothing changed: the smaller move is
// still kept in the struct, and a change of active has to be read there as well.
bool duck_step(Ducking& ducking, bool enabled, bool someone_speaks, int64_t now_ms);

// The own name as a presence carries it: white space simplified, no
// control characters, at most 128 bytes of UTF-8 cut at a whole character.
QString presence_name(const QString& name);

}  // namespace tolvenbridge::app
