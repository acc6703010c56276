// The chat's costs beside their goals: a presence whose avatar did not
// change costs its digest only (goal 50 µs); the preview of a 6000 × 4000
// photo on the pool (goal 150 ms); and say of 4000 bytes with ten ready
// draft files on the GUI thread (goal 1 ms, and at most 1.2 × Call::say of
// the same message alone, which is printed beside it, with the chat row's
// own share).

#include "app/controllers/attachment_files.h"
#include "app/controllers/avatar_images.h"
#include "app/controllers/call_rig_testing.h"
#include "engine/src/call/call.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using tolvenbridge::app::CallController;
using tolvenbridge::app::testing::ControllerRig;
using tolvenbridge::app::testing::RigMember;
using tolvenbridge::app::testing::settle;

std::vector<uint8_t> noisy_jpeg(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(5);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) image.setPixel(x, y, random.generate() | 0xff000000u);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 60);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void BM_SameAvatarAgain(benchmark::State& state) {
    tolvenbridge::app::testing::app();
    const std::vector<uint8_t> avatar = noisy_jpeg(160);
    const QByteArray shown = tolvenbridge::app::avatar_digest(avatar);
    int decoded = 0;
    for (auto _ : state) {
        // What a presence with an unchanged avatar costs beyond its name:
        // the digest and its comparison; a decode only on a difference.
        if (tolvenbridge::app::avatar_digest(avatar) != shown) ++decoded;
    }
    if (decoded != 0) state.SkipWithError("the same bytes gave another digest");
    state.counters["avatar_bytes"] = double(avatar.size());
    state.counters["goal_us"] = 50;
}
BENCHMARK(BM_SameAvatarAgain)->Unit(benchmark::kMicrosecond);

void BM_PhotoPreviewOnThePool(benchmark::State& state) {
    tolvenbridge::app::testing::app();
    QImage photo(6000, 4000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) line[x] = qRgb(x % 256, y % 256, (x + y) % 256);
    }
    QThreadPool pool;
    size_t bytes = 0;
    for (auto _ : state) {
        pool.start([&] { bytes = tolvenbridge::app::image_preview(photo).size(); });
        pool.waitForDone();
    }
    if (bytes == 0) state.SkipWithError("no preview");
    state.counters["preview_bytes"] = double(bytes);
    state.counters["goal_ms"] = 150;
}
BENCHMARK(BM_PhotoPreviewOnThePool)->Unit(benchmark::kMillisecond);

// Ten small files of their own, for the draft.
struct TenFiles {
    QTemporaryDir dir;
    QList<QUrl> urls;
    TenFiles() {
        for (int i = 0; i < 10; ++i) {
            const QString path = dir.filePath(QStringLiteral("file%1.txt").arg(i));
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(1000, char('a' + i)));
            urls.append(QUrl::fromLocalFile(path));
        }
    }
};

// A controller alone in a room of its own, its files folder chat.
RigMember* in_a_room(ControllerRig& rig, QTemporaryDir& chat, benchmark::State& state) {
    if (!rig.ready()) {
        state.SkipWithError("no loopback server");
        return nullptr;
    }
    RigMember& m = rig.add([&](CallController::Environment& env) { env.call.files_folder = chat.path().toStdString(); });
    m->create();
    return &m;
}

void BM_SayWithTenDrafts(benchmark::State& state) {
    ControllerRig rig;
    QTemporaryDir chat;
    RigMember* room = in_a_room(rig, chat, state);
    if (!room) return;
    RigMember& m = *room;
    TenFiles files;
    const QString text(4000, QLatin1Char('x'));
    bool all_sent = true;
    for (auto _ : state) {
        state.PauseTiming();
        m->attachFiles(files.urls);
        const bool ready = settle([&] { return m->draftReady() && m->draftFiles().size() == 10; });
        state.ResumeTiming();
        all_sent = m->say(text) && ready && all_sent;
    }
    if (!all_sent) state.SkipWithError("a message was not sent");
    state.counters["goal_ms"] = 1;
}
BENCHMARK(BM_SayWithTenDrafts)->Unit(benchmark::kMillisecond)->Iterations(200);

// The reference: the same message and files handed to the call directly.
void BM_CallSayAlone(benchmark::State& state) {
    ControllerRig rig;
    QTemporaryDir chat;
    RigMember* room = in_a_room(rig, chat, state);
    if (!room) return;
    RigMember& m = *room;
    TenFiles files;
    std::vector<std::pair<tolvenbridge::ChatAttachment, std::string>> attached;
    for (const QUrl& url : files.urls) {
        tolvenbridge::Result<tolvenbridge::app::PreparedFile> prepared =
            tolvenbridge::app::prepare_attachment(url.toLocalFile(), nullptr);
        if (!prepared) {
            state.SkipWithError("a file was not prepared");
            return;
        }
        attached.emplace_back(prepared.value().attachment, prepared.value().path);
    }
    const std::string text(4000, 'x');
    bool all_sent = true;
    for (auto _ : state) all_sent = m->call()->say(text, attached).ok() && all_sent;
    if (!all_sent) state.SkipWithError("a message was not sent");
    state.counters["goal_ratio_of_say"] = 1.2;
}
BENCHMARK(BM_CallSayAlone)->Unit(benchmark::kMillisecond)->Iterations(200);

// The share of the chat's own row in say: the message appended to the
// model (its display HTML, the attachments' previews).
void BM_ChatRowAlone(benchmark::State& state) {
    tolvenbridge::app::testing::app();
    tolvenbridge::app::ChatModel model;
    TenFiles files;
    tolvenbridge::ChatMessage message;
    message.text = std::string(4000, 'x');
    for (const QUrl& url : files.urls) {
        message.attachments.push_back(tolvenbridge::app::prepare_attachment(url.toLocalFile(), nullptr).value().attachment);
    }
    for (auto _ : state) {
        ++message.time;
        model.append(message, true);
    }
    state.counters["rows"] = model.rowCount();
}
BENCHMARK(BM_ChatRowAlone)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
