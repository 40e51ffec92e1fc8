import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

Page {
    padding: 24
    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader {
            title: "错误"
            subtitle: "Errors · receiveZtError"
            description: "宿主报告给界面的错误：严重消息、QML 错误和桥接操作中的失败。"
        }
        RowLayout {
            Button { text: "测试报告 Report a test error"; onClicked: ztutil.invokeRootOnZtError("这是一条测试错误 / a test error") }
            Button { text: "清除 Clear"; onClicked: root.errors.clear() }
        }
        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: root.errors
            spacing: 6
            delegate: Rectangle {
                width: ListView.view.width
                height: body.implicitHeight + 16
                radius: 4
                color: "#fff3e0"
                border.color: "#ffcc80"
                Column {
                    id: body
                    x: 8; y: 8
                    width: parent.width - 16
                    Label { text: model.time; color: "#8d6e63"; font.pixelSize: 11 }
                    Label { text: model.text; width: parent.width; wrapMode: Text.Wrap }
                }
            }
            Label {
                anchors.centerIn: parent
                visible: parent.count === 0
                text: "没有错误 · no errors yet"
                color: "#90a4ae"
            }
        }
    }
}
