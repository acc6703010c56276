/*
 * Checks a real LinkOpener against a window that records each link, the thread it came on, and
 * gives a settable answer. The tests follow a link through its possible ends: kept while there is
 * no window, refused, taken with the window shown, and delivered from another thread. Links reach
 * the opener by a direct call, through QDesktopServices and through the open slot.
 */
#include "app/shell/link_opener.h"

#include "app/shell/shell_testing.h"

#include <QDesktopServices>
#include <QThread>
#include <QVariant>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <thread>

namespace tolvenbridge::app {
namespace {

class StandInWindow : public QWindow {
    Q_OBJECT

public:
    bool answer = true;
    QStringList links;
    QList<QThread*> threads;

    Q_INVOKABLE QVariant openLink(const QVariant& link) {
        links << link.toString();
        threads << QThread::currentThread();
        return answer;
    }
};

class LinkOpenerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::test_app(); }
};

TEST_F(LinkOpenerTest, OnlyTheNewestEarlyLinkIsKeptForTheWindow) {
    LinkOpener opener;
    EXPECT_FALSE(open_link_in_window(opener, QStringLiteral("tolvenbridge://r/first")));
    EXPECT_FALSE(open_link_in_window(opener, QStringLiteral("tolvenbridge://r/second")));
    StandInWindow window;
    opener.setWindow(&window);
    // The second link has overwritten the first in the slot, so setWindow delivers one link, not
    // two.
    EXPECT_EQ(window.links, QStringList{QStringLiteral("tolvenbridge://r/second")});
    // Delivered once: a later window change finds nothing kept.
    StandInWindow later;
    opener.setWindow(&later);
    EXPECT_TRUE(later.links.isEmpty());
}

TEST_F(LinkOpenerTest, ATakenLinkBringsTheWindowBackARefusedOneLeavesIt) {
    LinkOpener opener;
    StandInWindow window;
    opener.setWindow(&window);
    window.answer = false;
    window.setWindowStates(Qt::WindowMinimized);
    EXPECT_FALSE(open_link_in_window(opener, QStringLiteral("junk")));
    EXPECT_FALSE(window.isVisible());
    window.answer = true;
    // An empty link is no special case once a window is set: it is passed on, and a true answer
    // shows the window.
    EXPECT_TRUE(open_link_in_window(opener, QString()));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
    EXPECT_EQ(window.links, (QStringList{QStringLiteral("junk"), QString()}));
}

TEST_F(LinkOpenerTest, AGoneWindowKeepsTheLinkAgain) {
    LinkOpener opener;
    {
        StandInWindow window;
        opener.setWindow(&window);
    }
    // The opener holds the window in a QPointer, which turned null when the window was destroyed,
    // so this call takes the keep path.
    EXPECT_FALSE(open_link_in_window(opener, QStringLiteral("tolvenbridge://r/kept")));
    StandInWindow next;
    opener.setWindow(&next);
    EXPECT_EQ(next.links, QStringList{QStringLiteral("tolvenbridge://r/kept")});
}

TEST_F(LinkOpenerTest, SchemeLinksOpenedInsideTheProgramReachTheWindowOnItsThread) {
    LinkOpener opener;
    StandInWindow window;
    opener.setWindow(&window);
    EXPECT_TRUE(QDesktopServices::openUrl(QUrl(QStringLiteral("tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA"))));
    ASSERT_EQ(window.links.size(), 1);
    EXPECT_EQ(window.links[0], QStringLiteral("tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA"));

    std::thread other([&] { opener.open(QUrl(QStringLiteral("tolvenbridge://r/fromanotherthread"))); });
    // After the join the link is only queued; it arrives once qWaitFor runs this thread's event
    // loop.
    other.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.links.size() == 2; }, 5'000));
    ASSERT_EQ(window.links.size(), 2);
    EXPECT_EQ(window.links[1], QStringLiteral("tolvenbridge://r/fromanotherthread"));
    EXPECT_EQ(window.threads[1], QThread::currentThread());
}

}  // namespace
}  // namespace tolvenbridge::app

#include "link_opener_test.moc"
