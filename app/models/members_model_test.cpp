// The member list turns each whole new list into one notification per
// member who changed, left or joined, and ends equal to the list it was
// given, also where that list held a member twice or came in another order.

#include "app/models/members_model.h"

#include "app/controllers/controllers_testing.h"
#include "app/models/models_testing.h"

#include <gtest/gtest.h>

#include <QMetaType>

#include <string>
#include <vector>

namespace tolvenbridge::app {
namespace {

// Builds rows from a one-letter shorthand, so that "abc" stands for three members, hands them to a
// real MembersModel and compares the notifications it sends with an exact expected sequence. The
// fixture ties the model to a recorder whose log take() empties: a case brings the model to a
// starting list, drops what that logged, then makes the change under test. The resulting rows are
// read back into the same shorthand. A last test reads a single row through the roles and through
// get.
MemberRow member(char id) {
    MemberRow row;
    row.peerId = QString(64, QChar(id));
    row.peer = row.peerId.left(8);
    row.name = QString("member %1").arg(id);
    return row;
}

std::vector<MemberRow> members(const std::string& ids) {
    std::vector<MemberRow> rows;
    for (char id : ids) rows.push_back(member(id));
    return rows;
}

// The first digit of a peer id is enough to tell members apart here, because member() fills all 64
// places with the same letter.
std::string ids(const MembersModel& model) {
    std::string out;
    for (const MemberRow& row : model.rows()) out += row.peerId.at(0).toLatin1();
    return out;
}

class MembersModelTest : public ::testing::Test, protected testing::WithApp {
protected:
    void SetUp() override { testing::app(); }

    void set(const std::string& list) {
        std::vector<MemberRow> rows = members(list);
        model_.setMembers(rows);
        EXPECT_TRUE(rows.empty()) << "the given list is moved in";
    }

    // Declared before events_, which takes its address: the model is built first and destroyed
    // last, so the recorder and its tester never outlive it.
    MembersModel model_;
    testing::ModelEvents events_{&model_};
};

struct ListCase {
    const char* what;
    std::string before;
    std::string after;
    QStringList events;
};

// The number in an event is the row at the moment of that step. From "abd" to "acd", b is removed
// at row 1, leaving "ad", and then c is inserted at row 1.
TEST_F(MembersModelTest, ListChangesGiveOneNotificationPerRow) {
    const ListCase cases[] = {
        {"the same list again", "abc", "abc", {}},
        {"the middle of three leaves", "abc", "ac", {"remove 1"}},
        {"one joins between two", "ac", "abc", {"insert 1"}},
        {"one joins first", "bc", "abc", {"insert 0"}},
        {"an empty list removes last first", "abc", "", {"remove 2", "remove 1", "remove 0"}},
        {"from empty", "", "ab", {"insert 0", "insert 1"}},
        {"one leaves, one joins", "abd", "acd", {"remove 1", "insert 1"}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.before);
        // Drops the events of reaching the starting list, which depend on where the previous case
        // left the model.
        events_.take();
        set(c.after);
        EXPECT_EQ(events_.take(), c.events);
        EXPECT_EQ(ids(model_), c.after);
    }
}

// Rows that stayed in a list listing a member twice, or in another order,
// used to stay behind the new list's end for the rest of the call.
TEST_F(MembersModelTest, EndsEqualToAListThatHeldADuplicateOrCameReversed) {
    struct FaultCase {
        const char* what;
        std::vector<std::string> lists;  // handed over in turn; the events of the last are checked
        QStringList events;
    };
    // From "aab" to "ab", row 0 already matches, b is inserted at row 1 to give "abab", and the
    // surplus rows 3 and 2 are removed from the end. Reversing "ab" passes through "bab" before
    // row 2 goes.
    const FaultCase cases[] = {
        {"a duplicate comes and goes", {"ab", "aab", "ab"}, {"insert 1", "remove 3", "remove 2"}},
        {"reversed", {"ab", "ba"}, {"insert 0", "remove 2"}},
        {"reversed three", {"abc", "cba"}, {"insert 0", "insert 1", "remove 4", "remove 3"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        set("");
        for (size_t i = 0; i + 1 < c.lists.size(); ++i) set(c.lists[i]);
        events_.take();
        set(c.lists.back());
        EXPECT_EQ(events_.take(), c.events);
        EXPECT_EQ(ids(model_), c.lists.back());
        // ids() reads rows() directly, so the count that views rely on is checked separately.
        EXPECT_EQ(model_.rowCount(), static_cast<int>(c.lists.back().size()));
    }
}

TEST_F(MembersModelTest, AChangedFieldGivesOneChangeWithNoRoles) {
    struct FieldCase {
        const char* field;
        void (*change)(MemberRow&);
    };
    const FieldCase cases[] = {
        {"speaking", [](MemberRow& r) { r.speaking = true; }},
        {"volume", [](MemberRow& r) { r.volume = 0.5; }},
        {"name", [](MemberRow& r) { r.name = "other"; }},
        {"befriendable", [](MemberRow& r) { r.befriendable = true; }},
        {"avatar", [](MemberRow& r) { r.avatar = "file:///a.png"; }},
        {"mutedHere", [](MemberRow& r) { r.mutedHere = true; }},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.field);
        set("abc");
        events_.take();
        std::vector<MemberRow> rows = members("abc");
        c.change(rows[1]);
        model_.setMembers(rows);
        // In Qt an empty role list means that any role may have changed, so views read the whole
        // row again.
        EXPECT_EQ(events_.take(), QStringList{"change 1 []"});
        set("abc");
        EXPECT_EQ(events_.take(), QStringList{"change 1 []"}) << "and back";
    }
}

TEST_F(MembersModelTest, RowsReadThroughRolesAndGet) {
    std::vector<MemberRow> rows = members("a");
    rows[0].volume = 1.5;
    rows[0].isFriend = true;
    rows[0].person = QString(64, 'f');
    model_.setMembers(rows);

    const QHash<int, QByteArray> names = model_.roleNames();
    const char* const expected[] = {"peerId", "peer",   "name",   "muted",    "deafened",  "speaking",
                                    "camera", "cameraShown", "sharing", "reconnecting", "volume", "mutedHere",
                                    "person", "tag",    "avatar", "isFriend", "befriendable"};
    ASSERT_EQ(names.size(), 17);
    // Qt::UserRole is 256, so the 17 roles run from 257 to 273 in the order of the enum.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(names.value(257 + i), QByteArray(expected[i])) << i;

    const QVariantMap row = model_.get(0);
    EXPECT_EQ(row.size(), 17);
    EXPECT_EQ(row.value("peerId").toString(), QString(64, 'a'));
    EXPECT_EQ(row.value("peer").toString(), "aaaaaaaa");
    EXPECT_EQ(row.value("volume").typeId(), QMetaType::Double);
    EXPECT_EQ(row.value("volume").toDouble(), 1.5);
    EXPECT_EQ(row.value("isFriend").typeId(), QMetaType::Bool);
    EXPECT_TRUE(row.value("isFriend").toBool());
    EXPECT_EQ(row.value("person").toString(), QString(64, 'f'));

    for (int bad : {-1, 1, 1000}) EXPECT_TRUE(model_.get(bad).isEmpty()) << bad;
    // 256 and 274 lie just outside the role range on either side.
    EXPECT_FALSE(model_.data(model_.index(0), 256).isValid());
    EXPECT_FALSE(model_.data(model_.index(0), 274).isValid());
    EXPECT_FALSE(model_.data(QModelIndex(), 257).isValid());
    // A list is flat: a row used as a parent has no children.
    EXPECT_EQ(model_.rowCount(model_.index(0)), 0);
}

}  // namespace
}  // namespace tolvenbridge::app
