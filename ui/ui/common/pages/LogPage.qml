import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

Page {
    padding: 24
    readonly property string logPath: ztutil.getWritablePath() + "/log.txt"

    function refresh() {
        var lines = ztutil.readString(logPath).split("\n")
        logView.text = lines.slice(Math.max(0, lines.length - 200)).join("\n")
    }
    Component.onCompleted: refresh()

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader { title: "日志"; subtitle: "Log · " + logPath }
        RowLayout {
            TextField { id: line; Layout.fillWidth: true; placeholderText: "写一行日志 / a line for the log" }
            Button {
                text: "写入 Append"
                onClicked: { ztutil.writeLog(line.text); line.text = ""; refreshTimer.start() }
            }
            Button { text: "刷新 Refresh"; onClicked: refresh() }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            // Room for the scroll bar, so it does not cover the boxes' right edge.
            rightPadding: 14
            TextArea {
                id: logView
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                // The package report lines are long: wrapped, each is read whole.
                wrapMode: TextEdit.WrapAnywhere
                background: Rectangle { color: "#fafafa"; border.color: "#cfd8dc" }
            }
        }
    }
    // Appends run in the background; read back a moment later.
    Timer { id: refreshTimer; interval: 200; onTriggered: refresh() }
}
