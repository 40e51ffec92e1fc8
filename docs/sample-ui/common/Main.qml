import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

// The smallest UI package the host accepts: the entry point with the four
// root functions the host calls. Try it unpacked with
//   build/bin/kestrin-host --qml-dir=docs/sample-ui --watch
// or packed with
//   scripts/pack-ui.sh docs/sample-ui
ApplicationWindow {
    id: root
    width: 640
    height: 400
    visible: true
    title: "My Kestrin UI"

    // Called before ztutil.restart() discards this UI.
    function closeWindow() { root.close() }
    // Error texts of the host: QML errors, critical messages, bridge failures.
    function receiveZtError(error) { errors.text = String(error); return true }
    // Progress notices: "download_speed", "download_finished", "push_oss", "ping".
    function receiveNetworkInfo(invokeType, text) { console.info(invokeType + ": " + text); return true }
    // Answers of ztutil.httpGet / httpPost.
    function onGetResponse(requestId, body, status) { console.info("reply " + requestId + ": " + status); return true }

    FontLoader { id: round; source: "qrc:/font/fzzy.ttf" }
    font.family: round.name

    Column {
        anchors.centerIn: parent
        spacing: 12
        Label { text: "你好 · Hello from " + Qt.application.name + ($.isDebug ? " (debug)" : "") }
        Label { text: "Data folder: " + ztutil.getWritablePath() }
        Button { text: "Reload UI"; onClicked: ztutil.restart() }
        Label { id: errors; color: "firebrick" }
    }
}
