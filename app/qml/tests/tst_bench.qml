import QtQuick
import QtTest
import Tolvenbridge.Bench 1.0
import Tolvenbridge.Call 1.0
import Tolvenbridge.Video 1.0

// The bench's own helpers, where a later test's "nothing happened" would
// pass vacuously if the helper saw nothing at all.
TestCase {
    id: testCase
    name: "Bench"
    width: 200
    height: 200
    visible: true
    when: windowShown

    CallController { id: call }
    VideoView { id: view; width: 64; height: 48 }

    function test_listener_counts_a_connection() {
        const listener = Bench.listener()
        verify(listener.port > 0)
        compare(listener.connections, 0)
        const request = new XMLHttpRequest()
        request.open("GET", "http://" + listener.address + "/")
        request.send()
        tryCompare(listener, "connections", 1, 5000)
        request.abort()
    }

    function test_opened_urls_are_recorded() {
        Bench.clearOpenedUrls()
        verify(Qt.openUrlExternally("https://example.org/a"))
        compare(Bench.openedUrls.length, 1)
        compare(String(Bench.openedUrls[0]), "https://example.org/a")
        Bench.clearOpenedUrls()
        compare(Bench.openedUrls.length, 0)
    }

    function test_fake_logs_and_answers() {
        Bench.clearCalls(call)
        compare(call.say("hi"), false)
        Bench.answer(call, "say", true)
        compare(call.say("again"), true)
        call.pinRoom("tolvenbridge://r/x")
        const calls = Bench.calls(call)
        compare(calls.length, 3)
        compare(calls[1].method, "say")
        compare(calls[1].args, ["again"])
        compare(calls[2].method, "pinRoom")
        compare(calls[2].args, ["tolvenbridge://r/x", ""])
        call.state = CallController.InRoom
        compare(call.state, CallController.InRoom)
    }

    function test_models_are_the_real_ones() {
        Bench.setMembers(call, [{ peerId: "ab".repeat(32), name: "Ann", speaking: true },
                                { peerId: "cd".repeat(32), name: "Bo" }])
        compare(call.members.rowCount(), 2)
        compare(call.members.get(0).name, "Ann")
        compare(call.members.get(0).peer, "abababab")
        verify(call.members.get(0).speaking)
        verify(Bench.addMessage(call, { author: "ab".repeat(32), name: "Ann", time: 1000, text: "<b>hi</b>" }))
        compare(call.chat.rowCount(), 1)
        ignoreWarning(/author must be 64 hex digits/)
        verify(!Bench.addMessage(call, { author: "not hex", text: "x" }), "a bad author is refused")
    }

    function test_feed_reaches_the_view() {
        verify(Bench.feed(view, 64, 48, "red"))
        tryCompare(view, "pictureSize", Qt.size(64, 48), 2000)
        verify(!Bench.feed(call, 64, 48, "red"), "only a VideoView takes pictures")
    }
}
