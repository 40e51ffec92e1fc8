import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// A console-sized window that needs nothing from the host, so the host and
// qmlscene can load the very same file. It quits once it exists.
ApplicationWindow {
    width: 1100
    height: 720
    visible: true
    RowLayout {
        anchors.fill: parent
        ListView {
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            model: 12
            delegate: ItemDelegate { text: "页面 " + index; width: 200 }
        }
        ColumnLayout {
            Repeater {
                model: 10
                delegate: RowLayout {
                    Label { text: "标签 " + index }
                    TextField { text: "value " + index }
                    Button { text: "按钮" }
                }
            }
        }
    }
    Component.onCompleted: Qt.callLater(Qt.quit)
}
