import QtQuick
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Bench 1.0

TestCase {
    id: testCase
    name: "AppLogo"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component {
        id: logoComponent
        AppLogo {}
    }

    function make(properties) {
        const logo = createTemporaryObject(logoComponent, testCase, properties || {})
        verify(logo !== null)
        return logo
    }

    function part(logo, name) {
        const found = Bench.findObject(logo, name)
        verify(found !== null, name)
        return found
    }

    function test_picture_file() {
        const frames = Bench.readFrames("qrc:/tolvenbridge/tolvenbridge.gif")
        compare(frames.width, 400)
        compare(frames.height, 400)
        compare(frames.frames, 16)
        compare(frames.delays.length, 16)
        for (let i = 0; i < 16; ++i)
            compare(frames.delays[i], 40, "frame " + i)
        compare(frames.loops, -1)
        const icon = Bench.readFrames("qrc:/tolvenbridge/tolvenbridge.png")
        compare(icon.width, 512)
        compare(icon.height, 512)
    }

    function test_running_follows_visible() {
        const logo = make({ width: 100, height: 100 })
        compare(logo.implicitWidth, 220)
        compare(logo.implicitHeight, 220)
        const picture = part(logo, "picture")
        tryCompare(picture, "status", AnimatedImage.Ready)
        verify(logo.running)
        verify(picture.playing)
        compare(picture.frameCount, 16)
        logo.visible = false
        verify(!logo.running)
        verify(!picture.playing)
        logo.visible = true
        verify(logo.running)
    }

    // Not square: the whole picture, centred, at the shorter side.
    function test_not_square() {
        const logo = make({ width: 300, height: 100 })
        const picture = part(logo, "picture")
        tryCompare(picture, "status", AnimatedImage.Ready)
        compare(picture.fillMode, Image.PreserveAspectFit)
        compare(picture.paintedWidth, 100)
        compare(picture.paintedHeight, 100)
        compare(picture.horizontalAlignment, Image.AlignHCenter)
        compare(picture.verticalAlignment, Image.AlignVCenter)
        compare(picture.width, 300)
    }

    function test_hop_animation() {
        const hopping = part(make({}), "hopping")
        const rise = hopping.animations[0], fall = hopping.animations[1]
        compare(rise.to, -18)
        compare(rise.duration, 140)
        compare(rise.easing.type, Easing.OutQuad)
        compare(fall.to, 0)
        compare(fall.duration, 360)
        compare(fall.easing.type, Easing.OutBounce)
    }

    function test_tap_hops() {
        const logo = make({ width: 100, height: 100 })
        const picture = part(logo, "picture")
        let highest = 0
        const watch = function() { highest = Math.min(highest, logo.hop) }
        logo.hopChanged.connect(watch)
        mouseClick(logo)
        tryVerify(() => logo.hop < 0, 1000, "the tap lifts the picture")
        // The picture moves, it does not change size.
        compare(picture.height, 100)
        compare(picture.y, logo.hop)
        tryCompare(logo, "hop", 0, 2000)
        logo.hopChanged.disconnect(watch)
        compare(highest, -18)
    }

    // A second tap 100 ms into the first rises again from where it is and
    // lands 500 ms after the second tap.
    function test_two_taps() {
        const logo = make({ width: 100, height: 100 })
        const hopping = part(logo, "hopping")
        mouseClick(logo)
        wait(100)
        const heightAtSecond = logo.hop
        verify(heightAtSecond < 0)
        mouseClick(logo)
        const second = Date.now()
        verify(hopping.running)
        verify(logo.hop < 0, "the second rise starts where the first had got to, not from the ground")
        tryCompare(logo, "hop", 0, 2000)
        tryVerify(() => !hopping.running, 1000)
        const landed = Date.now() - second
        verify(landed >= 450, "back after " + landed + " ms")
        verify(landed <= 1500, "back after " + landed + " ms")
    }

    function test_tap_hops_while_still() {
        const logo = make({ width: 100, height: 100, running: false })
        verify(!part(logo, "picture").playing)
        mouseClick(logo)
        tryVerify(() => logo.hop < 0, 1000)
        tryCompare(logo, "hop", 0, 2000)
    }
}
