import QtQuick 2.15
import QtQuick.Window 2.15

// UI package of bench/net_attacks.sh: runs the local server and answers
// every /live POST as a course UI does, except those that ask to be held
// ({"hold":true}), which it never answers. With --bench-mode it also turns
// the script side on a peer at --bench-url:
//   notifier  sendFeishuText every 100 ms (a webhook slower than that)
//   get       httpGet every 200 ms
//   download  a download every 500 ms, to the same file
//   many      --bench-count httpGet at once
// and writes what came back to <control>/script.json every half second:
// calls made, answers, answers to an id already answered, notifier results.
//   kestrin-host --bench-port=<port> --bench-control=<folder> [--bench-mode=<mode> --bench-url=<url>]
Window {
    id: root
    width: 320
    height: 120
    visible: true

    property int answered: 0
    property string control
    property string mode
    property string url
    property int count: 600
    property int calls: 0
    property int responses: 0
    property int twice: 0
    property int notifierFalse: 0
    property int notifierTrue: 0
    property int downloads: 0
    property var seen: ({})
    property var statuses: ({})

    function closeWindow() {}
    function receiveZtError(error) { return true }
    function receiveNetworkInfo(invokeType, text) {
        if (invokeType === "download_finished")
            downloads++
        return true
    }
    function onGetResponse(requestId, body, status) {
        if (seen[requestId])
            twice++
        seen[requestId] = true
        responses++
        statuses[status] = (statuses[status] || 0) + 1
        return true
    }

    Connections {
        target: ztutil
        function onLiveEndpointReceived(data, params, socket) {
            if (params.hold)
                return
            data.answer = params.question
            data.count = ++root.answered
            ztutil.sendHttpResponse(socket, data)
        }
    }

    Timer {
        id: driver
        interval: mode === "notifier" ? 100 : mode === "get" ? 200 : 500
        repeat: true
        onTriggered: {
            if (mode === "notifier") {
                calls++
                if (ztutil.sendFeishuText(url, "bench"))
                    notifierTrue++
                else
                    notifierFalse++
            } else if (mode === "get") {
                calls++
                ztutil.httpGet(url, [])
            } else if (mode === "download") {
                calls++
                ztutil.download(url, "bomb.bin")
            }
        }
    }

    Timer {
        interval: 500
        repeat: true
        running: true
        onTriggered: ztutil.writeString(JSON.stringify({ "calls": calls, "responses": responses, "twice": twice,
                                                         "statuses": statuses, "notifierTrue": notifierTrue,
                                                         "notifierFalse": notifierFalse, "downloads": downloads }),
                                        control + "/script.json")
    }

    Component.onCompleted: {
        var port = 0
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i].indexOf("--bench-port=") === 0) port = Number(args[i].substring(13))
            else if (args[i].indexOf("--bench-control=") === 0) control = args[i].substring(16)
            else if (args[i].indexOf("--bench-mode=") === 0) mode = args[i].substring(13)
            else if (args[i].indexOf("--bench-url=") === 0) url = args[i].substring(12)
            else if (args[i].indexOf("--bench-count=") === 0) count = Number(args[i].substring(14))
        }
        var ok = ztutil.startLocalHttpServer(port)
        ztutil.writeString(ok ? "listening" : "failed", control + "/ready")
        if (mode === "many") {
            for (var n = 0; n < count; ++n) {
                calls++
                ztutil.httpGet(url, [])
            }
        } else if (mode !== "") {
            driver.start()
        }
    }
}
