/*
 * Keeps a call's whole visible state in plain members that change only from outside: a test writes
 * a property, the setter moc generates compares, stores and emits the notify signal, and the
 * document's bindings follow. In the other direction a document's calls end up in the log, and
 * prepared answers come back from a table keyed by method name. Objects that live elsewhere are
 * held through QPointer with setters written by hand, while the two models are part of the
 * controller and share its lifetime. No property is derived from another, so a test that needs a
 * consistent picture sets each part of it.
 */
#pragma once

// A stand-in for CallController that the QML tests load under the same
// module and element name, so documents run unchanged against it. Its
// meta-object matches the real one member for member (the parity test holds
// it there); every property is also writable, so a test sets any state. It
// does nothing of its own: each invokable appends {method, args} to a log,
// and those with a result answer what the test set. The chat and member
// models are the real ones. Only the Bench module reaches the log and the
// models (plain C++ members, outside the meta-object).

#include "app/models/chat_model.h"
#include "app/models/members_model.h"
#include "app/controllers/people_controller.h"
#include "app/video/video_view.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tolvenbridge::app {

// Several properties can share one signal: callRoute, callPingMs and callLossPct all notify
// through callLinkChanged, and each write emits it separately. A test that sets the three in turn
// causes up to three emissions, and bindings see the half-set states in between. Writing the value
// already held emits nothing. A MEMBER property also takes whatever its type can hold, with no
// range check.
class FakeCallController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(CallController)

    Q_PROPERTY(State state MEMBER state_ NOTIFY stateChanged)
    Q_PROPERTY(QStringList invites MEMBER invites_ NOTIFY invitesChanged)
    Q_PROPERTY(QVariantList recentRooms MEMBER recent_rooms_ NOTIFY recentRoomsChanged)
    Q_PROPERTY(QVariantList pinnedRooms MEMBER pinned_rooms_ NOTIFY pinnedRoomsChanged)
    Q_PROPERTY(bool currentRoomPinned MEMBER current_room_pinned_ NOTIFY pinnedRoomsChanged)
    Q_PROPERTY(QString audioRoute MEMBER audio_route_ NOTIFY audioRouteChanged)
    Q_PROPERTY(QString group MEMBER group_ NOTIFY groupChanged)
    Q_PROPERTY(QString notice MEMBER notice_ NOTIFY noticeChanged)
    Q_PROPERTY(QString name MEMBER name_ NOTIFY nameChanged)
    Q_PROPERTY(QString server MEMBER server_ NOTIFY serverChanged)
    Q_PROPERTY(bool forceServer MEMBER force_server_ NOTIFY forceServerChanged)
    Q_PROPERTY(QString serverStatus MEMBER server_status_ NOTIFY serverStatusChanged)
    Q_PROPERTY(int serverPingMs MEMBER server_ping_ms_ NOTIFY serverPingChanged)
    Q_PROPERTY(bool serverOnline MEMBER server_online_ NOTIFY serverPingChanged)
    Q_PROPERTY(QString callRoute MEMBER call_route_ NOTIFY callLinkChanged)
    Q_PROPERTY(int callPingMs MEMBER call_ping_ms_ NOTIFY callLinkChanged)
    Q_PROPERTY(int callLossPct MEMBER call_loss_pct_ NOTIFY callLinkChanged)
    Q_PROPERTY(QString updateVersion MEMBER update_version_ NOTIFY updateChanged)
    Q_PROPERTY(QString updateUrl MEMBER update_url_ NOTIFY updateChanged)
    Q_PROPERTY(QString updateNotes MEMBER update_notes_ NOTIFY updateChanged)
    Q_PROPERTY(QString updateStatus MEMBER update_status_ NOTIFY updateChanged)
    Q_PROPERTY(bool updating MEMBER updating_ NOTIFY updateProgressChanged)
    Q_PROPERTY(double updateProgress MEMBER update_progress_ NOTIFY updateProgressChanged)
    Q_PROPERTY(QString avatarUrl MEMBER avatar_url_ NOTIFY avatarChanged)
    Q_PROPERTY(QAbstractItemModel* members READ members CONSTANT)
    Q_PROPERTY(double maxVolume READ maxVolume CONSTANT)
    Q_PROPERTY(tolvenbridge::app::ChatModel* chat READ chat CONSTANT)
    Q_PROPERTY(QVariantList draftFiles MEMBER draft_files_ NOTIFY draftFilesChanged)
    Q_PROPERTY(bool draftReady MEMBER draft_ready_ NOTIFY draftFilesChanged)
    Q_PROPERTY(int cameras MEMBER cameras_ NOTIFY camerasChanged)
    Q_PROPERTY(bool muted MEMBER muted_ NOTIFY mutedChanged)
    Q_PROPERTY(bool deafened MEMBER deafened_ NOTIFY deafenedChanged)
    Q_PROPERTY(double shareVolume MEMBER share_volume_ NOTIFY shareVolumeChanged)
    Q_PROPERTY(bool speaking MEMBER speaking_ NOTIFY speakingChanged)
    Q_PROPERTY(QVariantList microphoneDevices MEMBER microphone_devices_ NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList speakerDevices MEMBER speaker_devices_ NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList cameraDevices MEMBER camera_devices_ NOTIFY devicesChanged)
    Q_PROPERTY(QString microphoneDevice MEMBER microphone_device_ NOTIFY microphoneDeviceChanged)
    Q_PROPERTY(QString speakerDevice MEMBER speaker_device_ NOTIFY speakerDeviceChanged)
    Q_PROPERTY(QString cameraDevice MEMBER camera_device_ NOTIFY cameraDeviceChanged)
    Q_PROPERTY(bool camera MEMBER camera_ NOTIFY cameraChanged)
    Q_PROPERTY(bool cameraMirrored MEMBER camera_mirrored_ NOTIFY cameraMirroredChanged)
    Q_PROPERTY(bool sharing MEMBER sharing_ NOTIFY sharingChanged)
    Q_PROPERTY(bool choosing MEMBER choosing_ NOTIFY choosingChanged)
    Q_PROPERTY(QString shareSize MEMBER share_size_ NOTIFY shareSizeChanged)
    Q_PROPERTY(int shareFrameRate MEMBER share_frame_rate_ NOTIFY shareFrameRateChanged)
    Q_PROPERTY(int shareLatencyMs MEMBER share_latency_ms_ NOTIFY shareLatencyMsChanged)
    Q_PROPERTY(int shareBitrateMbps MEMBER share_bitrate_mbps_ NOTIFY shareBitrateMbpsChanged)
    Q_PROPERTY(QString shareCodec MEMBER share_codec_ NOTIFY shareCodecChanged)
    Q_PROPERTY(bool shareCursor MEMBER share_cursor_ NOTIFY shareCursorChanged)
    Q_PROPERTY(int shareAudioPid MEMBER share_audio_pid_ NOTIFY shareAudioPidChanged)
    Q_PROPERTY(QVariantList audioApps MEMBER audio_apps_ NOTIFY audioAppsChanged)
    Q_PROPERTY(bool audioDucking MEMBER audio_ducking_ NOTIFY audioDuckingChanged)
    Q_PROPERTY(bool duckingActive MEMBER ducking_active_ NOTIFY duckingActiveChanged)
    Q_PROPERTY(bool echoCancellation MEMBER echo_cancellation_ NOTIFY audioProcessingChanged)
    Q_PROPERTY(bool noiseSuppression MEMBER noise_suppression_ NOTIFY audioProcessingChanged)
    Q_PROPERTY(bool gainControl MEMBER gain_control_ NOTIFY audioProcessingChanged)
    Q_PROPERTY(bool voiceLowLatency MEMBER voice_low_latency_ NOTIFY audioProcessingChanged)
    Q_PROPERTY(double noiseGate MEMBER noise_gate_ NOTIFY audioProcessingChanged)
    Q_PROPERTY(double micLevel MEMBER mic_level_ NOTIFY micLevelChanged)
    Q_PROPERTY(bool testingMic MEMBER testing_mic_ NOTIFY testingMicChanged)
    Q_PROPERTY(bool soundEffects MEMBER sound_effects_ NOTIFY soundEffectsChanged)
    Q_PROPERTY(bool pushToTalk MEMBER push_to_talk_ NOTIFY pushToTalkChanged)
    Q_PROPERTY(QString pttKey MEMBER ptt_key_ NOTIFY pushToTalkChanged)
    Q_PROPERTY(bool pttActive MEMBER ptt_active_ NOTIFY pttActiveChanged)
    Q_PROPERTY(QString watching MEMBER watching_ NOTIFY watchingChanged)
    Q_PROPERTY(QVariantMap watched MEMBER watched_ NOTIFY watchedChanged)
    Q_PROPERTY(tolvenbridge::app::VideoView* video READ video WRITE setVideo NOTIFY videoChanged)
    Q_PROPERTY(tolvenbridge::app::VideoView* preview READ preview WRITE setPreview NOTIFY previewChanged)
    Q_PROPERTY(tolvenbridge::app::VideoView* sharePreview READ sharePreview WRITE setSharePreview NOTIFY sharePreviewChanged)
    Q_PROPERTY(QVariantList stats MEMBER stats_ NOTIFY statsChanged)
    Q_PROPERTY(QString quality MEMBER quality_ NOTIFY statsChanged)
    Q_PROPERTY(QString qualityReason MEMBER quality_reason_ NOTIFY statsChanged)
    Q_PROPERTY(int statsEvery MEMBER stats_every_ NOTIFY statsEveryChanged)
    Q_PROPERTY(tolvenbridge::app::PeopleController* people READ people WRITE setPeople NOTIFY peopleChanged)

public:
    // The numbers are spelled out because they are visible to documents: Q_ENUM offers the names
    // to QML, as in CallController.InRoom, and the property compares equal to the plain number.
    enum class State { Idle = 0, Joining = 1, InRoom = 2 };
    Q_ENUM(State)

    explicit FakeCallController(QObject* parent = nullptr);
    ~FakeCallController() override;

    // The same object that memberRows() returns, here under its base type. The property is
    // CONSTANT since the pointer never changes; new rows have to reach a view through the model's
    // own signals.
    QAbstractItemModel* members() { return &members_; }
    // Only tells documents the upper limit. Neither setVolume() nor shareVolume enforces it.
    double maxVolume() const { return kMaxVolume; }
    ChatModel* chat() { return &chat_; }
    // Null before a view is set and again once the view is destroyed, so callers must expect null
    // at any time.
    VideoView* video() const { return video_; }
    void setVideo(VideoView* view);
    VideoView* preview() const { return preview_; }
    void setPreview(VideoView* view);
    VideoView* sharePreview() const { return share_preview_; }
    void setSharePreview(VideoView* view);
    PeopleController* people() const { return people_; }
    void setPeople(PeopleController* people);

    Q_INVOKABLE void create();
    Q_INVOKABLE void join(const QString& link);
    // Const, yet it adds to the log, which is why the log is mutable.
    Q_INVOKABLE bool isRoomLink(const QString& link) const;
    Q_INVOKABLE bool isThisRoom(const QString& link) const;
    Q_INVOKABLE void joinInstead(const QString& link);
    Q_INVOKABLE void enter(const QString& group);
    Q_INVOKABLE void leave();
    Q_INVOKABLE void forgetRoom(const QString& link);
    // The default argument lets QML leave the title out; the log entry then carries an empty
    // string, so args has the same length either way.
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
    // The view's type is written with its namespaces because moc records type names as they are
    // spelled, which makes the spelling part of the meta-object.
    Q_INVOKABLE void setCameraView(const QString& id, tolvenbridge::app::VideoView* view);
    Q_INVOKABLE bool say(const QString& text);
    // QML can pass a JavaScript array of URLs, which the engine converts to the list.
    Q_INVOKABLE void attachFiles(const QList<QUrl>& urls);
    Q_INVOKABLE bool attachClipboard();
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
    // checkUpdates() and checkUpdates(false) leave identical log entries, so a test cannot tell
    // them apart.
    Q_INVOKABLE void checkUpdates(bool manual = false);
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void listAudioApps();
    Q_INVOKABLE bool setAvatarFile(const QUrl& url);
    Q_INVOKABLE void clearAvatar();
    Q_INVOKABLE void toggleMicTest();
    Q_INVOKABLE void stopMicTest();
    Q_INVOKABLE void playRingCue();

    // Test side, not seen by QML documents.
    MembersModel& memberRows() { return members_; }
    // Rows added here show up in the chat property at once, as both refer to the same model.
    ChatModel& chatRows() { return chat_; }
    // Each call as {method, args}, oldest first.
    const QVariantList& calls() const { return calls_; }
    // Empties only the log. Answers and property values stay, so a test that reuses the controller
    // resets those itself.
    void clearCalls() { calls_.clear(); }
    // What an invokable with a result answers from now on; an unset one
    // answers its type's default value.
    void setAnswer(const QString& method, const QVariant& value) { answers_.insert(method, value); }

signals:
    // Signals that belong to a MEMBER property are emitted by its generated setter. C++ code that
    // assigned the member directly would leave the bindings stale.
    void stateChanged();
    void invitesChanged();
    void groupChanged();
    void recentRoomsChanged();
    void pinnedRoomsChanged();
    void audioRouteChanged();
    // Belongs to no property and is emitted nowhere in this class. A test raises it by calling it
    // on the object, with the texts its handlers are to receive.
    void roomActivity(const QString& title, const QString& detail);
    void noticeChanged();
    void nameChanged();
    void serverChanged();
    void forceServerChanged();
    void serverStatusChanged();
    // Shared by serverPingMs and serverOnline, which are still set one by one: a test can have a
    // server online with the ping at -1.
    void serverPingChanged();
    void callLinkChanged();
    void updateChanged();
    // Covers updating and updateProgress only; the version, address, notes and status of an update
    // go through updateChanged.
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
    // Like roomActivity, raised by the test alone. It adds no row to the chat model, so a test
    // that needs both the signal and the message does both.
    void incomingChatMessage(const QString& sender, const QString& text);
    void camerasChanged();
    void mutedChanged();
    void deafenedChanged();
    void shareVolumeChanged();
    void speakingChanged();
    // Speaks for the three lists of devices. The chosen devices have a signal each, and replacing
    // a list does not touch the choice, even when the chosen device is no longer in it.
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
    // Shared by the echo, noise, gain, latency and noise gate settings, so a handler cannot tell
    // from the signal which of them changed.
    void audioProcessingChanged();
    void watchingChanged();
    void watchedChanged();
    void videoChanged();
    void previewChanged();
    void sharePreviewChanged();
    // Shared by stats, quality and qualityReason; statsEvery has its own signal.
    void statsChanged();
    void statsEveryChanged();
    void peopleChanged();
    void draftFilesChanged();

private:
    static constexpr double kMaxVolume = 2.0;

    // The name is plain text and must equal the invokable's own, since tests look for it in the
    // log. Renaming an invokable means changing the text here and in its answer() call too.
    void record(const QString& method, const QVariantList& args) const;
    // A name without an answer gives an invalid QVariant and adds nothing to the table; the
    // caller's conversion makes it false or an empty string. Names match exactly: an answer stored
    // for "Say" is never read, and say() goes on returning false.
    QVariant answer(const QString& method) const { return answers_.value(method); }

    // Held by value, so the models go when the controller goes, and pointers from members() and
    // chat() must not be used after that.
    MembersModel members_;
    ChatModel chat_;
    // Invokables declared const log too: the log is the test's view of them.
    mutable QVariantList calls_;
    // One answer per method, whatever the arguments. Setting it again replaces it, and it stays in
    // force for later calls, not just the next one.
    QHash<QString, QVariant> answers_;

    // From here on come the values a fresh controller shows before a test sets anything: no call
    // under way, no group and no notice.
    State state_ = State::Idle;
    QStringList invites_{};
    QVariantList recent_rooms_{};
    QVariantList pinned_rooms_{};
    // The empty braces matter for the bools and numbers: they start as false or 0, where a member
    // without an initialiser would hold an indeterminate value. This flag is not worked out from
    // pinned_rooms_, so a test sets both.
    bool current_room_pinned_{};
    QString audio_route_ = QStringLiteral("speaker");
    QString group_{};
    QString notice_{};
    QString name_{};
    QString server_{};
    bool force_server_{};
    QString server_status_{};
    // Starts at -1, which no measured time can be, so documents meet a ping without a figure until
    // the test supplies one.
    int server_ping_ms_ = -1;
    bool server_online_{};
    QString call_route_{};
    int call_ping_ms_ = -1;
    // Starts at 0 although the call's ping starts at -1, so loss alone does not show whether a
    // figure has been set.
    int call_loss_pct_{};
    QString update_version_{};
    QString update_url_{};
    QString update_notes_{};
    QString update_status_{};
    bool updating_{};
    // Independent of updating_: a test can show progress with no update running, or an update
    // still at 0.
    double update_progress_{};
    QString avatar_url_{};
    QVariantList draft_files_{};
    // True from the start, although the draft holds no files yet. Adding files to the list does
    // not turn it false; a test sets that to show files still being prepared.
    bool draft_ready_ = true;
    int cameras_{};
    bool muted_{};
    bool deafened_{};
    // Half of kMaxVolume, so a slider running from 0 to maxVolume starts in the middle.
    double share_volume_ = 1.0;
    bool speaking_{};
    QVariantList microphone_devices_{};
    QVariantList speaker_devices_{};
    QVariantList camera_devices_{};
    // Empty together with the device lists, so a fresh controller has neither devices nor a choice
    // among them.
    QString microphone_device_{};
    QString speaker_device_{};
    QString camera_device_{};
    bool camera_{};
    // On while the camera itself is off, so switching camera_ on shows the mirrored case first.
    bool camera_mirrored_ = true;
    bool sharing_{};
    bool choosing_{};
    // The sharing settings keep their values when sharing_ changes. The size and the codec are
    // free text, so a misspelt value is stored like any other.
    QString share_size_{QStringLiteral("auto")};
    int share_frame_rate_ = 60;
    int share_latency_ms_ = 500;
    int share_bitrate_mbps_ = 6;
    QString share_codec_{QStringLiteral("auto")};
    bool share_cursor_ = true;
    int share_audio_pid_{};
    QVariantList audio_apps_{};
    // The setting and its effect are two properties: ducking may be allowed here while
    // ducking_active_ stays false until a test sets it.
    bool audio_ducking_ = true;
    bool ducking_active_{};
    bool echo_cancellation_ = true;
    bool noise_suppression_ = true;
    bool gain_control_ = true;
    bool voice_low_latency_{};
    double noise_gate_{};
    double mic_level_{};
    bool testing_mic_{};
    bool sound_effects_ = true;
    bool push_to_talk_{};
    // A key is preset although push-to-talk is off, so a document that turns the option on has a
    // key to show at once.
    QString ptt_key_{QStringLiteral("ralt")};
    bool ptt_active_{};
    QString watching_{};
    // Not filled from watching_: setting the id of a watched share leaves this map empty until the
    // test fills it.
    QVariantMap watched_{};
    // The views belong to whoever made them. QPointer clears itself when one is destroyed, so a
    // closed document leaves null here, not a dangling pointer.
    QPointer<VideoView> video_;
    QPointer<VideoView> preview_;
    QPointer<VideoView> share_preview_;
    QVariantList stats_{};
    QString quality_{};
    QString quality_reason_{};
    int stats_every_{};
    // Set by the test and not owned, so the people controller has to be kept alive elsewhere for
    // as long as documents use it.
    QPointer<PeopleController> people_;
};

}  // namespace tolvenbridge::app
