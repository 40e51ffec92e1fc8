import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import Kestrin 1.0

// The smallest UI package the host accepts: the entry point with the four
// root functions the host calls. Try it unpacked with
//   build/bin/kestrin-host --qml-dir=docs/sample-ui --watch
// or packed with
//   scripts/pack-ui.sh docs/sample-ui
// Bridge and Recorder (import Kestrin 1.0) are the objects that older
// scripts know as ztutil and MyAudioRecorder; either name works.
ApplicationWindow {
    id: root
    width: 640
    height: 400
    visible: true
    title: "My Kestrin UI"

    // Called before Bridge.restart() discards this UI.
    function closeWindow() { root.close() }
    // Error texts of the host: QML errors, critical messages, bridge failures.
    function receiveZtError(error) { errors.text = String(error); return true }
    // Progress notices: "download_speed", "download_finished", "push_oss", "ping".
    function receiveNetworkInfo(invokeType, text) { console.info(invokeType + ": " + text); return true }
    // Answers of Bridge.httpGet / httpPost.
    function onGetResponse(requestId, body, status) { console.info("reply " + requestId + ": " + status); return true }

    FontLoader { id: round; source: "qrc:/font/fzzy.ttf" }
    font.family: round.name

    Column {
        anchors.centerIn: parent
        spacing: 12
        Label { text: "你好 · Hello from " + Qt.application.name }
        Label { text: "Data folder: " + Bridge.getWritablePath() }
        // A component beside this file needs no import.
        StatusLine { text: Recorder.isCanUse() ? "Microphone found" : "No microphone" }
        Button { text: "Reload UI"; onClicked: Bridge.restart() }
        Label { id: errors; color: "firebrick" }
    }
}
