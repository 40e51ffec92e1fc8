import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import "../widgets"

Page {
    padding: 24
    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        PageHeader {
            title: "资源包"
            subtitle: "Packages"
            description: "课程界面来自资源包 font.rcc、music.rcc 和 ui.rcc。宿主依次在数据文件夹、程序文件夹和 ~/vizedidid-qml/rcc/dist 中查找。"
        }
        GroupBox {
            title: "注册 Register"
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                PathField { id: rccPath; Layout.fillWidth: true; placeholderText: "/path/to/package.rcc"; selectByMouse: true }
                Button { text: "选择… Pick"; onClicked: rccDialog.open() }
                Button { text: "注册 Register"; onClicked: result.value = "registerRcc → " + ztutil.registerRcc(rccPath.text) }
                Button { text: "注销 Unregister"; onClicked: result.value = "unregisterRcc → " + ztutil.unregisterRcc(rccPath.text) }
            }
        }
        ResultLine { id: result; label: "结果 Result" }
        GroupBox {
            title: "重新加载 Reload"
            Layout.fillWidth: true
            ColumnLayout {
                Label {
                    text: "重新加载：从数据文件夹（或程序文件夹）重新注册 ui.rcc 并重建界面。\n重新启动：退出本程序并启动一个新进程。"
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    Button { text: "重新加载界面 restart()"; highlighted: true; onClicked: ztutil.restart() }
                    Button { text: "重新启动程序 restart2()"; onClicked: confirm.open() }
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
    Dialog {
        id: confirm
        anchors.centerIn: parent
        modal: true
        title: "重新启动程序？"
        standardButtons: Dialog.Ok | Dialog.Cancel
        onAccepted: ztutil.restart2()
    }
    Platform.FileDialog {
        id: rccDialog
        nameFilters: ["Qt resource (*.rcc)"]
        onAccepted: rccPath.text = decodeURIComponent(String(file).replace(/^file:\/\//, ""))
    }
}
