import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// Shown by the host itself when no UI package could be loaded: what was tried
// and what went wrong, until the user closes it.
ApplicationWindow {
    id: window
    width: 760
    height: 460
    visible: true
    title: "Kestrin 无法启动 · Kestrin cannot start"

    onClosing: Qt.exit(-1)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: "界面无法加载，程序将退出。\nThe user interface could not be loaded; the program will end."
            font.pixelSize: 16
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: "请把下面的内容发给老师或技术支持。 Please pass the lines below to your teacher or support."
            wrapMode: Text.Wrap
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            TextArea {
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                text: startupLines.join("\n\n")
                background: Rectangle { color: "#f5f5f5"; border.color: "#cccccc" }
            }
        }
        Button {
            Layout.alignment: Qt.AlignRight
            text: "关闭 Close"
            onClicked: window.close()
        }
    }
}
