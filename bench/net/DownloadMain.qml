import QtQuick 2.15
import QtQuick.Window 2.15

// UI package of bench/net_download.sh: receives every progress notice as a
// course UI does, starts one download when the script says go, and writes
// its timing when the transfer has finished.
//   kestrin-host --bench-url=<url> --bench-dir=<folder> --bench-control=<folder>
Window {
    id: root
    width: 320
    height: 120
    visible: true

    property string url
    property string dir
    property string control
    property double started: 0
    property int progressNotices: 0
    property int speedNotices: 0
    property int rootNotices: 0
    property int errors: 0
    property double lastReceived: 0
    property string lastSpeed

    function closeWindow() {}
    function receiveZtError(error) { errors++; console.info("bench error: " + error); return true }
    function receiveNetworkInfo(invokeType, text) {
        rootNotices++
        if (invokeType === "download_speed")
            lastSpeed = text
        return true
    }
    function onGetResponse(requestId, body, status) { return true }

    Text { anchors.centerIn: parent; text: lastReceived + " bytes, " + lastSpeed }

    Connections {
        target: ztutil
        function onDownloadProgressChanged(bytesReceived, bytesTotal) {
            progressNotices++
            lastReceived = bytesReceived
        }
        function onCurrDownloadSpeed(speed, unit) { speedNotices++ }
        function onDownloadFinished() {
            var ms = Date.now() - started
            ztutil.writeString(JSON.stringify({ "ms": ms, "bytes": lastReceived, "progress": progressNotices,
                                                "speed": speedNotices, "root": rootNotices, "errors": errors,
                                                "lastSpeed": lastSpeed }), control + "/result.json")
            Qt.quit()
        }
    }

    Timer {
        id: waitForGo
        interval: 10
        repeat: true
        onTriggered: {
            if (!ztutil.fileExists(control + "/go"))
                return
            stop()
            started = Date.now()
            ztutil.download(url, "host.bin", dir)
        }
    }

    Component.onCompleted: {
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i].indexOf("--bench-url=") === 0) url = args[i].substring(12)
            else if (args[i].indexOf("--bench-dir=") === 0) dir = args[i].substring(12)
            else if (args[i].indexOf("--bench-control=") === 0) control = args[i].substring(16)
        }
        ztutil.writeString("ready", control + "/ready")
        waitForGo.start()
    }
}
