import QtQuick
import QtQuick.Window
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Bench 1.0

// The glow of a speaking avatar stands still while its window is not the
// active one and starts again from the top when it is. Needs a window
// manager that moves activation: the private display's openbox.
TestCase {
    id: testCase
    name: "AvatarWindow"
    when: windowShown

    Component {
        id: windowComponent
        Window {
            property alias avatar: avatar
            width: 200
            height: 200
            visible: true
            Avatar {
                id: avatar
                anchors.centerIn: parent
                width: 56
                height: 56
                name: "ann"
                speaking: true
            }
        }
    }

    Component {
        id: otherComponent
        Window {
            x: 300
            width: 200
            height: 200
            visible: true
        }
    }

    function test_glow_stands_while_inactive() {
        // The offscreen run finds this folder too; qml_display_tests runs it.
        if (!Bench.privateDisplay)
            skip("needs the private display")
        // No parent: a window made inside the test's window would be its
        // transient child, and Qt counts a whole transient chain active.
        const win = createTemporaryObject(windowComponent, null)
        const other = createTemporaryObject(otherComponent, null)
        verify(waitForRendering(win.contentItem))
        verify(waitForRendering(other.contentItem))
        const avatar = win.avatar
        const glow = Bench.findObject(avatar, "glow")

        verify(Bench.activate(win))
        tryCompare(win, "active", true, 5000)
        tryVerify(() => glow.running, 2000)
        tryVerify(() => avatar.glowing < 0.5, 2000, "the glow breathes in the active window")

        verify(Bench.activate(other))
        tryCompare(win, "active", false, 5000)
        verify(!glow.running)
        const held = avatar.glowing
        wait(1100)
        compare(avatar.glowing, held)
        verify(!glow.running)

        // Again from the top: sample the level as it starts.
        let first = -1
        const watch = function() { if (first < 0) first = avatar.glowing }
        avatar.glowingChanged.connect(watch)
        verify(Bench.activate(win))
        tryCompare(win, "active", true, 5000)
        tryVerify(() => glow.running, 2000)
        tryVerify(() => first >= 0, 2000)
        avatar.glowingChanged.disconnect(watch)
        verify(Math.abs(first - 0.55) < 0.05, "resumed from " + first + ", held at " + held)
    }
}
