import QtQuick 2.15
import QtQuick.Window 2.15

// UI package of bench/analytics.sh: tracks a run of events through
// ztutil.sensorsTrack, one call per event as a course page makes them, and
// then keeps running while the host delivers them.
//   kestrin-host --bench-url=<server> --bench-events=<n> --bench-staging=<file>
Window {
    id: root
    width: 320
    height: 120
    visible: true

    function closeWindow() {}
    function receiveZtError(error) { console.info("bench error: " + error); return true }
    function receiveNetworkInfo(invokeType, text) { return true }
    function onGetResponse(requestId, body, status) { return true }

    // What a course page passes as event data: a small JSON text.
    function eventData(i) {
        return JSON.stringify({ "lesson": "L" + (i % 48), "page": i % 17, "answer": String(i * 7919 % 1000),
                                "correct": (i % 3) !== 0, "elapsedMs": 1200 + i % 5000 })
    }

    Component.onCompleted: {
        var url = "", events = 0, staging = ""
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i].indexOf("--bench-url=") === 0) url = args[i].substring(12)
            else if (args[i].indexOf("--bench-events=") === 0) events = Number(args[i].substring(15))
            else if (args[i].indexOf("--bench-staging=") === 0) staging = args[i].substring(16)
        }
        ztutil.sensorsInit(staging, url, "5f0c3a7e-bench-device", false, Math.max(events, 1), "DISPLAY1", 1920, 1080)
        var names = ["page_view", "answer_submit", "video_play", "lesson_finish"]
        // The page's own work (making the event data) is done beforehand:
        // the time is the host's.
        var data = []
        for (var d = 0; d < events; ++d)
            data.push(eventData(d))
        var start = Date.now()
        for (var n = 0; n < events; ++n)
            ztutil.sensorsTrack(names[n % names.length], data[n])
        console.info("bench tracked " + events + " from " + start + " to " + Date.now())
    }
}
