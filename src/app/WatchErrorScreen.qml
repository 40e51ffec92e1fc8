import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// Shown by the host under --watch while the last save of the UI folder does
// not load: each error's file, line and cause, until a save loads again.
ApplicationWindow {
    id: window
    width: 800
    height: 480
    visible: true
    title: "界面有错误 · The UI has errors"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: "保存的界面无法加载。修改并保存后会自动重新加载。\nThe saved UI does not load. Fix it and save: it reloads by itself."
            font.pixelSize: 16
            font.bold: true
            wrapMode: Text.Wrap
        }
        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: watchErrors
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                width: ListView.view.width
                height: entry.implicitHeight + 12
                color: "#fff4f4"
                border.color: "#e0b4b4"
                Column {
                    id: entry
                    x: 8
                    y: 6
                    width: parent.width - 16
                    spacing: 2
                    Label {
                        width: parent.width
                        text: "文件 File: " + modelData.file + "    行 Line: " + modelData.line
                        font.bold: true
                        wrapMode: Text.WrapAnywhere
                    }
                    Label {
                        width: parent.width
                        text: "原因 Cause: " + modelData.cause
                        font.family: "monospace"
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
