import QtQuick 2.15
import QtQuick.Window 2.15

// UI package of bench/net_live.sh: runs the local server and answers every
// /live POST from its QML handler, as a course UI does.
//   kestrin-host --bench-port=<port> --bench-control=<folder>
Window {
    id: root
    width: 320
    height: 120
    visible: true

    property int answered: 0

    function closeWindow() {}
    function receiveZtError(error) { console.info("bench error: " + error); return true }
    function receiveNetworkInfo(invokeType, text) { return true }
    function onGetResponse(requestId, body, status) { return true }

    Connections {
        target: ztutil
        function onLiveEndpointReceived(data, params, socket) {
            data.answer = params.question
            data.count = ++root.answered
            ztutil.sendHttpResponse(socket, data)
        }
    }

    Component.onCompleted: {
        var port = 0, control = ""
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i].indexOf("--bench-port=") === 0) port = Number(args[i].substring(13))
            else if (args[i].indexOf("--bench-control=") === 0) control = args[i].substring(16)
        }
        var ok = ztutil.startLocalHttpServer(port)
        ztutil.writeString(ok ? "listening" : "failed", control + "/ready")
    }
}
