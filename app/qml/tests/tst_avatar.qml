import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tolvenbridge 1.0
import Tolvenbridge.Bench 1.0

TestCase {
    id: testCase
    name: "Avatar"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component {
        id: avatarComponent
        Avatar {}
    }

    function make(properties) {
        const avatar = createTemporaryObject(avatarComponent, testCase, properties || {})
        verify(avatar !== null)
        return avatar
    }

    function part(avatar, name) {
        const found = Bench.findObject(avatar, name)
        verify(found !== null, name)
        return found
    }

    function sameColor(a, b, what) {
        verify(Qt.colorEqual(a, b), what + ": " + a + " is not " + b)
    }

    function test_fill_data() {
        return [
            { tag: "empty tag", text: "", color: "#5865f2" },
            { tag: "abc sums to 294", text: "abc", color: "#9b59b6" },
            { tag: "the same units in another order", text: "cba", color: "#9b59b6" },
            { tag: "one unit", text: "a", color: "#3ba55c" },       // 97 % 8 = 1
            { tag: "a surrogate pair adds both units", text: "😀", color: "#00a8fc" },  // 0xd83d + 0xde00 = 112189
        ]
    }

    function test_fill(data) {
        sameColor(make({ tag: data.text }).color, data.color, data.tag)
    }

    function test_letter_data() {
        return [
            { tag: "lower case is raised", name: "bob", letter: "B" },
            { tag: "empty name", name: "", letter: "?" },
            { tag: "an emoji is one whole character", name: "😀x", letter: "😀" },
            { tag: "a letter beyond the first plane", name: "𝒜b", letter: "𝒜" },
            { tag: "markup stays text", name: "<b>x</b>", letter: "<" },
        ]
    }

    function test_letter(data) {
        const label = part(make({ name: data.name }), "letter")
        compare(label.text, data.letter)
        compare(label.textFormat, Text.PlainText)
        verify(label.visible)
    }

    function test_letter_size_data() {
        return [
            { tag: "20", width: 20, size: 11 },
            { tag: "26", width: 26, size: 11 },
            { tag: "28", width: 28, size: 12 },
            { tag: "36", width: 36, size: 16 },
            { tag: "44", width: 44, size: 19 },
            { tag: "56", width: 56, size: 25 },
        ]
    }

    function test_letter_size(data) {
        const avatar = make({ width: data.width, height: data.width, name: "x" })
        compare(part(avatar, "letter").font.pixelSize, data.size)
    }

    function test_shape() {
        const round = make({ width: 40, height: 40 })
        compare(round.implicitWidth, 28)
        compare(round.implicitHeight, 28)
        compare(round.radius, 20)
        const square = make({ square: true, speaking: true })
        tryCompare(square, "ringOpacity", 1, 1000)
        compare(square.radius, 7)
        compare(part(square, "edgeRing").radius, 9.5)
        compare(part(square, "glowRing").radius, 12)
        compare(part(square, "edgeRing").border.width, 2)
        compare(part(square, "glowRing").border.width, 3)
    }

    function test_rings_data() {
        return [
            { tag: "speaking", speaking: true, reconnecting: false, color: "#2fd573", glow: true },
            { tag: "reconnecting", speaking: false, reconnecting: true, color: "#faa61a", glow: false },
            { tag: "both: the orange edge only", speaking: true, reconnecting: true, color: "#faa61a", glow: false },
        ]
    }

    function test_rings(data) {
        const avatar = make({ speaking: data.speaking, reconnecting: data.reconnecting })
        const edge = part(avatar, "edgeRing"), glow = part(avatar, "glowRing")
        verify(avatar.ringed)
        tryCompare(avatar, "ringOpacity", 1, 1000)
        compare(edge.opacity, 1)
        verify(edge.visible)
        sameColor(edge.border.color, data.color, "edge ring")
        sameColor(avatar.ringColor, data.color, "ringColor")
        compare(glow.visible, data.glow)
        if (data.glow)
            verify(glow.opacity > 0)
        else
            compare(glow.opacity, 0)
    }

    // At rest the rings are not shown; they are not even made.
    function test_no_ring_at_rest() {
        const avatar = make({})
        compare(avatar.ringOpacity, 0)
        for (const name of ["edgeRing", "glowRing"]) {
            const ring = Bench.findObject(avatar, name)
            verify(ring === null || !ring.visible, name)
        }
        avatar.speaking = true
        tryCompare(avatar, "ringOpacity", 1, 1000)
        avatar.speaking = false
        tryCompare(avatar, "ringOpacity", 0, 1000)
        for (const name of ["edgeRing", "glowRing"]) {
            const ring = Bench.findObject(avatar, name)
            verify(ring === null || !ring.visible, name + " after the fade")
        }
    }

    // The fade comes from the Behavior: 90 ms in, 280 ms out, OutQuad.
    function test_ring_fade() {
        const avatar = make({})
        const fade = part(avatar, "ringFadeAnimation")
        avatar.speaking = true
        compare(fade.duration, 90)
        compare(fade.easing.type, Easing.OutQuad)
        verify(avatar.ringOpacity < 1, "the ring fades in, it does not jump")
        tryCompare(avatar, "ringOpacity", 1, 1000)
        avatar.speaking = false
        compare(fade.duration, 280)
        compare(fade.easing.type, Easing.OutQuad)
        verify(avatar.ringOpacity > 0, "the ring fades out, it does not vanish")
        tryCompare(avatar, "ringOpacity", 0, 1000)
    }

    function test_glow_animation() {
        const avatar = make({})
        const glow = part(avatar, "glow")
        verify(glow.loops < 0, "repeats without end")
        const steps = [glow.animations[0], glow.animations[1]]
        compare(steps[0].from, 0.55)
        compare(steps[0].to, 0.2)
        compare(steps[1].from, 0.2)
        compare(steps[1].to, 0.55)
        for (const step of steps) {
            compare(step.duration, 650)
            compare(step.easing.type, Easing.InOutSine)
        }
        compare(avatar.glowing, 0.55)
        verify(!glow.running)
    }

    function test_glow_runs_only_while_heard_and_seen() {
        const avatar = make({ speaking: true })
        const glow = part(avatar, "glow")
        compare(glow.running, avatar.Window.active)
        if (avatar.Window.active) {
            tryVerify(() => avatar.glowing < 0.5, 1000)
        }
        avatar.reconnecting = true
        verify(!glow.running)
        const held = avatar.glowing
        wait(100)
        compare(avatar.glowing, held)
        avatar.reconnecting = false
        avatar.visible = false
        verify(!glow.running)
    }

    function test_presence_dot_data() {
        return [
            { tag: "nothing set", shows: false, online: false, inRoom: false, visible: false },
            { tag: "online but not shown", shows: false, online: true, inRoom: false, visible: false },
            { tag: "shown but offline", shows: true, online: false, inRoom: false, visible: false },
            { tag: "online", shows: true, online: true, inRoom: false, visible: true, color: "#3ba55c" },
            { tag: "online in the room", shows: true, online: true, inRoom: true, visible: true, accent: true },
        ]
    }

    function test_presence_dot(data) {
        const avatar = make({ shows: data.shows, online: data.online, inRoom: data.inRoom })
        const dot = part(avatar, "presenceDot")
        compare(dot.visible, data.visible)
        if (!data.visible)
            return
        compare(dot.width, 10)
        compare(dot.radius, 5)
        sameColor(dot.color, data.accent ? avatar.Material.accent : data.color, "dot")
        // One pixel over the right and bottom edges.
        compare(dot.x + dot.width, avatar.width + 1)
        compare(dot.y + dot.height, avatar.height + 1)
    }

    function test_picture_missing_file() {
        const missing = Bench.missingFile("nobody.png")
        ignoreWarning(new RegExp("Cannot open: " + missing))
        const avatar = make({ name: "ann", tag: "abc", imageSource: missing })
        const image = part(avatar, "avatarImage")
        tryCompare(image, "status", Image.Error, 2000)
        verify(!avatar.hasImage)
        verify(part(avatar, "letter").visible)
        verify(!image.visible)
        sameColor(avatar.color, "#9b59b6", "fill")
    }

    function test_picture_loaded() {
        const avatar = make({ name: "ann", tag: "abc", imageSource: Bench.fixturePicture("red.png", 64, 64, "red") })
        tryCompare(avatar, "hasImage", true, 2000)
        verify(part(avatar, "avatarImage").visible)
        verify(!part(avatar, "letter").visible)
        sameColor(avatar.color, "transparent", "fill")
    }

    // A picture larger than the avatar is decoded at the avatar's size.
    function test_picture_large() {
        const avatar = make({ name: "ann", imageSource: Bench.fixturePicture("large.png", 3000, 2000, "blue") })
        tryCompare(avatar, "hasImage", true, 10000)
        const image = part(avatar, "avatarImage")
        // Cropped to fill: the shorter side is the avatar's, the longer
        // keeps the file's proportion.
        const side = avatar.width * Screen.devicePixelRatio
        compare(Math.min(image.implicitWidth, image.implicitHeight), side)
        verify(Math.max(image.implicitWidth, image.implicitHeight) <= Math.ceil(side * 1.5), "decoded " + image.implicitWidth)
    }

    // One whose whole decoding would take 1.6 GB is refused by the reader
    // and shows the letter, as any picture that fails.
    function test_picture_huge() {
        const source = Bench.fixturePicture("huge.png", 20000, 20000, "blue")
        ignoreWarning(/exceeds the current allocation limit/)
        ignoreWarning(new RegExp("Error decoding: " + source))
        const avatar = make({ name: "ann", imageSource: source })
        const image = part(avatar, "avatarImage")
        tryCompare(image, "status", Image.Error, 30000)
        verify(!avatar.hasImage)
        verify(part(avatar, "letter").visible)
    }

    function test_markup_name_fetches_nothing() {
        const listener = Bench.listener()
        const avatar = make({ name: "<img src=\"http://" + listener.address + "/a.png\">" })
        compare(part(avatar, "letter").text, "<")
        wait(700)
        compare(listener.connections, 0)
    }
}
