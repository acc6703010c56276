// The chat model: rows in (time, author) order with repeats dropped, the
// continuation flag and the one-row notifications that keep it right,
// peer text made markup safely, tags and attachment states announced once
// per row that shows them, and the unread count.

#include "app/models/chat_model.h"

#include "app/controllers/controllers_testing.h"
#include "app/models/models_testing.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QSignalSpy>
#include <QTimeZone>
#include <QUrl>

#include <ctime>
#include <string>
#include <vector>

namespace tolvenbridge::app {
namespace {

// Message times are microseconds since the Unix epoch, so every offset in these tests is
// multiplied by this before it is added to the base.
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kBase = 1'614'834'367 * kSecond;  // 2021-03-04 05:06:07 UTC

// Filling all the bytes with one number makes the model's bytewise author order the same as the
// order of the numbers: peer(1) sorts before peer(2).
libkvel::PeerId peer(uint8_t b) {
    libkvel::PeerId id;
    id.bytes.fill(b);
    return id;
}

// Two calls with one number give the same id, which is how tests put one file into several
// messages.
FileId file(uint8_t b) {
    FileId id{};
    id.fill(b);
    return id;
}

// Author and time together are a message's identity in the model, so a test that wants two rows
// has to vary one of them; a different text alone gives a repeat.
ChatMessage message(uint8_t author, int64_t time, std::string text = "hi") {
    ChatMessage m;
    m.author = peer(author);
    m.author_name = "name " + std::to_string(author);
    m.time = time;
    m.text = std::move(text);
    return m;
}

// The size is what progress is measured against, so tests that check progress pass their own.
ChatAttachment attachment(uint8_t id, uint64_t size = 1000) {
    ChatAttachment a;
    a.file_id = file(id);
    a.name = "file" + std::to_string(id) + ".bin";
    a.size = size;
    return a;
}

// WithApp is a base and therefore constructed before model_ and destroyed after it.
class ChatModelTest : public ::testing::Test, protected testing::WithApp {
protected:
    void SetUp() override { testing::app(); }

    // For a row past the end index() gives an invalid index, so this also shows what data()
    // answers for rows that don't exist.
    QVariant at(int row, int role) const { return model_.data(model_.index(row), role); }
    QString text(int row) const { return at(row, ChatModel::TextRole).toString(); }
    bool continued(int row) const { return at(row, ChatModel::ContinuedRole).toBool(); }
    // Neither value() nor toMap() fails on a missing entry: a wrong row or position gives an empty
    // map, and the checks on its keys then fail instead of the test crashing.
    QVariantMap attachment_map(int row, int index) const {
        return at(row, ChatModel::AttachmentsRole).toList().value(index).toMap();
    }

    ChatModel model_;
    // Declared after model_ because it is given its address; members are destroyed in reverse
    // order, so the recorder goes before the model it watches.
    testing::ModelEvents events_{&model_};
};

TEST_F(ChatModelTest, RowsKeepTimeThenAuthorOrderAndDropRepeats) {
    model_.append(message(2, kBase + 10 * kSecond, "second"), false);
    model_.append(message(1, kBase + 20 * kSecond, "third"), false);
    // Appending at the end tells only of the insertion, since no later row has its predecessor
    // changed.
    EXPECT_EQ(events_.take(), (QStringList{"insert 0", "insert 1"}));

    model_.append(message(1, kBase, "first"), false);
    // 264 is ContinuedRole, the eighth role counted from Qt::UserRole + 1 = 257. The row after an
    // insertion is told even when its flag keeps its value: "second" is not continued before or
    // after "first" goes in above it.
    EXPECT_EQ(events_.take(), (QStringList{"insert 0", "change 1 [264]"})) << "older than all: first, next row told";

    // Equal times: the author's bytes decide.
    model_.append(message(1, kBase + 10 * kSecond, "between"), false);
    // Author 1 sorts before author 2 at the same time, so the new row goes in at 1 and pushes
    // "second" to 2.
    EXPECT_EQ(events_.take(), (QStringList{"insert 1", "change 2 [264]"}));

    QSignalSpy unread(&model_, &ChatModel::unreadChanged);
    // Only time and author match here, the text differs. The row already held wins: "second" is
    // still expected below, and neither a row notice nor an unread signal may come.
    model_.append(message(2, kBase + 10 * kSecond, "the same message passed on"), false);
    EXPECT_TRUE(events_.take().isEmpty());
    EXPECT_EQ(unread.count(), 0);

    ASSERT_EQ(model_.rowCount(), 4);
    const char* const order[] = {"first", "between", "second", "third"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(text(i), order[i]) << i;
    // Five appends from others after the first three would be wrong to expect here: the dropped
    // repeat must not count, which leaves one unread per row.
    EXPECT_EQ(model_.unread(), 4);
}

TEST_F(ChatModelTest, ContinuedWithinFiveMinutesOfTheSameAuthor) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, int64_t>> messages;  // author, seconds after the base
        std::vector<bool> continued;
    };
    // The gap must be under 300 s and is measured from the row just before, not from the first of
    // the run: in "a run" the last message is 400 s after the first but 200 s after the second, so
    // it is still continued.
    const Case cases[] = {
        {"299 s apart", {{1, 0}, {1, 299}}, {false, true}},
        {"300 s apart", {{1, 0}, {1, 300}}, {false, false}},
        {"another author between", {{1, 0}, {2, 10}, {1, 20}}, {false, false, false}},
        {"another author", {{1, 0}, {2, 1}}, {false, false}},
        {"a run", {{1, 0}, {1, 200}, {1, 400}}, {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one model and reuse the same authors and times, so without this the
        // first message of the second case would be dropped as a repeat.
        model_.clear();
        for (const auto& [author, seconds] : c.messages) model_.append(message(author, kBase + seconds * kSecond), true);
        ASSERT_EQ(model_.rowCount(), static_cast<int>(c.continued.size()));
        for (size_t i = 0; i < c.continued.size(); ++i) EXPECT_EQ(continued(static_cast<int>(i)), c.continued[i]) << i;
    }
    // A message of another author put between two breaks the second's run,
    // and the row after it is told.
    model_.clear();
    model_.append(message(1, kBase), true);
    model_.append(message(1, kBase + 100 * kSecond), true);
    ASSERT_TRUE(continued(1));
    // Throws away the notices of the appends and resets so far, so that the next take holds those
    // of one insertion alone.
    events_.take();
    // At 50 s it lands between the rows at 0 and 100 s. The later one, continued until now, gets
    // author 2 as its predecessor and must start a new run.
    model_.append(message(2, kBase + 50 * kSecond), false);
    EXPECT_EQ(events_.take(), (QStringList{"insert 1", "change 2 [264]"}));
    EXPECT_FALSE(continued(2));
}

// The expected span must match the model's output character for character, as the comparison is on
// the whole string.
QString wrapped(const QString& body) {
    return QStringLiteral("<span style=\"white-space: pre-wrap\">") + body + QStringLiteral("</span>");
}

// A plain TEST without the fixture is enough, because html is static and reads nothing but its
// argument.
TEST(ChatModelHtml, LinksAreTrimmedAndEverythingElseEscaped) {
    struct Case {
        const char* text;
        const char* html;  // inside the pre-wrap span
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"see www.example.com.", "see <a href=\"http://www.example.com\">www.example.com</a>."},
        {"(http://e.org/a_(b))", "(<a href=\"http://e.org/a_(b)\">http://e.org/a_(b)</a>)"},
        {"http://e.org/x)]", "<a href=\"http://e.org/x\">http://e.org/x</a>)]"},
        {"[https://e.org/x]", "[<a href=\"https://e.org/x\">https://e.org/x</a>]"},
        {"http://...", "http://..."},
        {"www.", "www."},
        // Trimmed down to "www": no scheme and no "www." left, so no link.
        {"www..", "www.."},
        {"jav.!scrip:\xef\xbf\xbdtztwww.];", "jav.!scrip:\xef\xbf\xbdtztwww.];"},
        {"(www.)", "(www.)"},
        {"go to http://e.org/?!", "go to <a href=\"http://e.org/\">http://e.org/</a>?!"},
        {"http://e.org/it's", "<a href=\"http://e.org/it's\">http://e.org/it's</a>"},
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"javascript:x", "javascript:x"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"HTTP://X.ORG", "<a href=\"HTTP://X.ORG\">HTTP://X.ORG</a>"},
        {"Www.Example.com", "<a href=\"http://Www.Example.com\">Www.Example.com</a>"},
        {"a \"http://x.org/\"onmouseover=\"y\"",
         "a &quot;<a href=\"http://x.org/\">http://x.org/</a>&quot;onmouseover=&quot;y&quot;"},
        {"http://x.org/<script>", "<a href=\"http://x.org/\">http://x.org/</a>&lt;script&gt;"},
        {"x&y http://a.b/?q=1&r=2", "x&amp;y <a href=\"http://a.b/?q=1&amp;r=2\">http://a.b/?q=1&amp;r=2</a>"},
        {"%2 http://a.b/%2", "%2 <a href=\"http://a.b/%2\">http://a.b/%2</a>"},
        {"a\nb\n", "a<br>b<br>"},
        {"one http://a.b\ntwo www.c.d", "one <a href=\"http://a.b\">http://a.b</a><br>two <a href=\"http://www.c.d\">www.c.d</a>"},
    };
    for (const Case& c : cases) {
        // Both sides are read as UTF-8 because one case holds a character outside ASCII as raw
        // bytes.
        EXPECT_EQ(ChatModel::html(QString::fromUtf8(c.text)), wrapped(QString::fromUtf8(c.html))) << c.text;
    }
}

TEST_F(ChatModelTest, RowsCarryTheirRoles) {
    // 0xab is 171, which is why the name below is "name 171" while the ids show "ab". The markup
    // in the text shows that TextRole's source is escaped before it reaches HtmlRole.
    ChatMessage m = message(0xab, kBase, "<i>x</i>");
    m.attachments = {attachment(1, 3 * 1024 * 1024)};
    m.attachments[0].width = 640;
    m.attachments[0].height = 480;
    // Three bytes make exactly four base64 characters, so the expected data URL ends without
    // padding.
    m.attachments[0].preview = {0xff, 0xd8, 0xff};
    model_.append(m, true);

    const QHash<int, QByteArray> names = model_.roleNames();
    const char* const expected[] = {"author", "peer", "name", "text", "html",
                                    "time",   "mine", "continued", "tag", "attachments"};
    ASSERT_EQ(names.size(), 10);
    // The names are listed in the order of the enum, so position i belongs to role 257 + i.
    // Together with the size check this pins both the numbers and the names QML binds to.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(names.value(257 + i), QByteArray(expected[i])) << i;

    EXPECT_EQ(at(0, ChatModel::AuthorRole).toString(), QString("ab").repeated(32));
    // The short form is eight hex digits, that is four of the id's 32 bytes.
    EXPECT_EQ(at(0, ChatModel::PeerRole).toString(), "abababab");
    EXPECT_EQ(at(0, ChatModel::NameRole).toString(), "name 171");
    EXPECT_EQ(at(0, ChatModel::HtmlRole).toString(), wrapped("&lt;i&gt;x&lt;/i&gt;"));
    EXPECT_TRUE(at(0, ChatModel::MineRole).toBool());
    EXPECT_EQ(at(0, ChatModel::TagRole).toString(), "");

    const QVariantMap a = attachment_map(0, 0);
    EXPECT_EQ(a.size(), 10);
    EXPECT_EQ(a.value("id").toString(), QString("01").repeated(32));
    EXPECT_EQ(a.value("name").toString(), "file1.bin");
    EXPECT_EQ(a.value("image").toBool(), true);
    EXPECT_EQ(a.value("width").toInt(), 640);
    EXPECT_EQ(a.value("height").toInt(), 480);
    EXPECT_EQ(a.value("preview").toString(), "data:image/jpeg;base64,/9j/");
    // No state was ever set for this file, so the default one is read: "none", no url and no
    // progress.
    EXPECT_EQ(a.value("status").toString(), "none");
    EXPECT_EQ(a.value("url").toString(), "");
    EXPECT_EQ(a.value("progress").toDouble(), 0.0);

    // These are the numbers just below and just above the model's range of 257 to 266; each must
    // give an invalid QVariant, not some row's value.
    for (int role : {256, 267}) EXPECT_FALSE(at(0, role).isValid()) << role;
    EXPECT_FALSE(at(1, ChatModel::TextRole).isValid());
    EXPECT_FALSE(model_.data(QModelIndex(), ChatModel::TextRole).isValid());
    // A list has no children, so asking below a valid row gives 0 although the model holds one.
    EXPECT_EQ(model_.rowCount(model_.index(0)), 0);
}

TEST_F(ChatModelTest, TagsAreAnnouncedOncePerRowOfThatAuthor) {
    model_.append(message(1, kBase), false);
    model_.append(message(2, kBase + kSecond), false);
    model_.append(message(1, kBase + 2 * kSecond), false);
    events_.take();

    model_.setTag(peer(1), "friend");
    // 265 is TagRole. Rows 0 and 2 are told one by one, because a single range would also cover
    // row 1, which belongs to author 2.
    EXPECT_EQ(events_.take(), (QStringList{"change 0 [265]", "change 2 [265]"}));
    EXPECT_EQ(at(2, ChatModel::TagRole).toString(), "friend");
    model_.setTag(peer(1), "friend");
    // An author without a tag already reads as an empty one, so setting an empty tag changes
    // nothing.
    model_.setTag(peer(3), "");
    EXPECT_TRUE(events_.take().isEmpty()) << "the same tag, and an empty one for an author without rows";
    model_.setTag(peer(3), "new");
    EXPECT_TRUE(events_.take().isEmpty()) << "no rows of that author";
}

TEST_F(ChatModelTest, AttachmentStatesAreAnnouncedOncePerRowHoldingTheFile) {
    ChatMessage first = message(1, kBase);
    first.attachments = {attachment(7, 2000), attachment(8)};
    ChatMessage second = message(2, kBase + kSecond);
    second.attachments = {attachment(9)};
    ChatMessage third = message(3, kBase + 2 * kSecond);
    // File 7 comes second here and first in row 0, so a search that looks only at a message's
    // first attachment would miss this row. Its size is 2000 in both, which lets the two rows be
    // compared whole.
    third.attachments = {attachment(8), attachment(7, 2000)};
    for (const ChatMessage& m : {first, second, third}) model_.append(m, false);
    events_.take();

    struct Case {
        const char* what;
        uint8_t file;
        AttachmentState state;
        QStringList events;
        const char* status;
        double progress;
        QString url;
    };
    const QString path = "/tmp/chat/file 7.bin";
    // The cases run in order on one model, each starting from the state the one before left.
    // Progress is bytes done over the attachment's size: 500 of 2000 is 0.25. The last two cases
    // touch other files, so file 7 still reads "unavailable"; file 9 is in row 1, but its new
    // state equals the default and so is not announced.
    const Case cases[] = {
        {"fetching", 7, {AttachmentState::Fetching, {}, 500}, {"change 0 [266]", "change 2 [266]"}, "fetching", 0.25, ""},
        {"the same again", 7, {AttachmentState::Fetching, {}, 500}, {}, "fetching", 0.25, ""},
        {"more bytes", 7, {AttachmentState::Fetching, {}, 1000}, {"change 0 [266]", "change 2 [266]"}, "fetching", 0.5, ""},
        {"here", 7, {AttachmentState::Here, path, 2000}, {"change 0 [266]", "change 2 [266]"}, "here", 1.0,
         QUrl::fromLocalFile(path).toString()},
        {"failed", 7, {AttachmentState::Failed, {}, 0}, {"change 0 [266]", "change 2 [266]"}, "failed", 0.0, ""},
        {"unavailable", 7, {AttachmentState::Unavailable, {}, 0}, {"change 0 [266]", "change 2 [266]"}, "unavailable",
         0.0, ""},
        {"a file no row holds", 42, {AttachmentState::Fetching, {}, 1}, {}, "unavailable", 0.0, ""},
        {"none for an unknown file", 9, {}, {}, "unavailable", 0.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model_.setAttachmentState(file(c.file), c.state);
        EXPECT_EQ(events_.take(), c.events);
        const QVariantMap a = attachment_map(0, 0);
        EXPECT_EQ(a.value("status").toString(), c.status);
        EXPECT_DOUBLE_EQ(a.value("progress").toDouble(), c.progress);
        EXPECT_EQ(a.value("url").toString(), c.url);
        // The state is kept per file and not per row, so one call must be seen in both.
        EXPECT_EQ(attachment_map(2, 1), a) << "the same file in another row reads the same";
    }
    EXPECT_EQ(model_.attachmentState(file(7)).status, AttachmentState::Unavailable);
    // Asking for an id that was never set gives the default state, not an error.
    EXPECT_EQ(model_.attachmentState(file(99)), AttachmentState{});
    EXPECT_EQ(attachment_map(1, 0).value("status").toString(), "none");
}

TEST_F(ChatModelTest, FindAttachmentTakesTheNewestRowFirst) {
    ChatMessage old_one = message(1, kBase);
    old_one.attachments = {attachment(5, 10)};
    ChatMessage new_one = message(2, kBase + kSecond);
    new_one.attachments = {attachment(6), attachment(5, 20)};
    // The newer message goes in first, so the last one appended is the older. Newest therefore has
    // to mean latest in time, and the sizes 20 and 10 tell which was taken.
    model_.append(new_one, false);
    model_.append(old_one, false);

    const auto found = model_.findAttachment(file(5));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first.size, 20u);
    EXPECT_EQ(found->second, peer(2));
    const auto only = model_.findAttachment(file(6));
    ASSERT_TRUE(only.has_value());
    EXPECT_EQ(only->second, peer(2));
    EXPECT_FALSE(model_.findAttachment(file(1)).has_value());
}

TEST_F(ChatModelTest, ClearResetsRowsTagsStatesAndUnread) {
    ChatMessage m = message(1, kBase);
    m.attachments = {attachment(3)};
    // Added as the user's own, so unread stays 0 and the first clear has no change of it to
    // announce.
    model_.append(m, true);
    model_.setTag(peer(1), "tag");
    model_.setAttachmentState(file(3), {AttachmentState::Here, "/x", 1});
    events_.take();
    QSignalSpy unread(&model_, &ChatModel::unreadChanged);

    model_.clear();
    EXPECT_EQ(events_.take(), QStringList{"reset"});
    EXPECT_EQ(unread.count(), 0) << "unread was 0";
    EXPECT_EQ(model_.rowCount(), 0);
    EXPECT_EQ(model_.attachmentState(file(3)), AttachmentState{});

    // The very same message is accepted again: once the rows are gone there is nothing for it to
    // repeat.
    model_.append(m, false);
    EXPECT_EQ(at(0, ChatModel::TagRole).toString(), "") << "tags went with the rows";
    EXPECT_EQ(model_.unread(), 1);
    // This empties the signal spy, not the model's count, as the append above has already sent one
    // signal.
    unread.clear();
    model_.clear();
    EXPECT_EQ(unread.count(), 1);
    EXPECT_EQ(model_.unread(), 0);
}

TEST_F(ChatModelTest, UnreadCountsOthersWhileNotReading) {
    // One list takes both signals, because two separate spies could not show which came first.
    std::vector<std::string> order;
    QObject::connect(&model_, &ChatModel::readingChanged, [&] { order.push_back("reading"); });
    QObject::connect(&model_, &ChatModel::unreadChanged, [&] { order.push_back("unread"); });

    model_.append(message(1, kBase), false);
    model_.append(message(1, kBase + kSecond), false);
    model_.append(message(1, kBase + 2 * kSecond), true);
    model_.append(message(2, kBase + 3 * kSecond), false);
    EXPECT_EQ(model_.unread(), 3) << "the user's own message never counts";
    order.clear();

    model_.setReading(true);
    // Turning reading on announces itself before the count drops to 0, and the count is announced
    // only because it was 3.
    EXPECT_EQ(order, (std::vector<std::string>{"reading", "unread"}));
    EXPECT_EQ(model_.unread(), 0);
    order.clear();
    model_.setReading(true);
    // While reading is on, another's message adds a row but leaves the count and its signal alone.
    model_.append(message(2, kBase + 4 * kSecond), false);
    EXPECT_TRUE(order.empty()) << "the same value, and a message while reading";
    EXPECT_EQ(model_.unread(), 0);

    model_.setReading(false);
    EXPECT_EQ(order, std::vector<std::string>{"reading"}) << "unread stays 0";
}

TEST_F(ChatModelTest, TimeTextFollowsTheLocalZoneAndTheDefaultLocale) {
    // The default locale belongs to the whole process, so it is kept here and put back at the end
    // for the tests that follow.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        const char* zone;
        const char* text;
    };
    const Case cases[] = {
        {"UTC", "3/4/21 5:06 AM"},
        {"Asia/Tokyo", "3/4/21 2:06 PM"},
        {"America/New_York", "3/4/21 12:06 AM"},
        {"Pacific/Honolulu", "3/3/21 7:06 PM"},
    };
    // The extra 999 microseconds are less than a millisecond and must not show. The row is added
    // once and read under each zone, so its text has to be worked out on reading, not stored on
    // append.
    model_.append(message(1, kBase + 999), false);
    for (const Case& c : cases) {
        // TZ takes effect for the C library through tzset, so that call follows each change. At
        // UTC-10 the base time is 19:06 of the day before, which shows that the date follows the
        // zone too.
        testing::ScopedEnv tz("TZ", c.zone);
        ::tzset();
        EXPECT_EQ(at(0, ChatModel::TimeRole).toString().toStdString(), c.text) << c.zone;
    }
    {
        // Today shows the time of day alone.
        testing::ScopedEnv tz("TZ", "UTC");
        ::tzset();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Milliseconds become the model's microseconds. The time is later than the base, so this
        // message is row 1.
        model_.append(message(2, now.toMSecsSinceEpoch() * 1000), false);
        const QString today = at(1, ChatModel::TimeRole).toString();
        EXPECT_EQ(today, QLocale().toString(now.toLocalTime().time(), QLocale::ShortFormat));
        // In the US short format a date is written with slashes, so a slash would mean that the
        // date was shown.
        EXPECT_FALSE(today.contains('/')) << today.toStdString();
    }
    ::tzset();
    QLocale::setDefault(before);
}

}  // namespace
}  // namespace tolvenbridge::app
