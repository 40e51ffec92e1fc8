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
            title: "系统文件夹"
            subtitle: "Folders"
            description: "宿主程序使用的文件夹。下载的课程包放在数据文件夹里，宿主启动时先从这里加载 ui.rcc。"
        }
        ResultLine { label: "数据文件夹 data"; value: ztutil.getWritablePath() }
        ResultLine { label: "程序文件夹 app"; value: ztutil.getAppRunPath() }
        ResultLine { label: "当前路径 current"; value: ztutil.getCurrPath() }
        ResultLine { label: "主文件夹 home"; value: ztutil.getHomePath() }
        ResultLine { label: "开发包 dist"; value: ztutil.getHomePath() + "/vizedidid-qml/rcc/dist" }
        ResultLine { label: "日志 log"; value: ztutil.getWritablePath() + "/log.txt" }
        ResultLine { label: "环境文件 env"; value: ztutil.getWritablePath() + "/env_vars.txt" }
        ResultLine { label: "标志文件 flags"; value: ztutil.getWritablePath().replace(/\/[^\/]*$/, "") + "/urls.txt" }
        GroupBox {
            title: "启动标志 $"
            Layout.fillWidth: true
            GridLayout {
                columns: 3
                Repeater {
                    model: ["isDebug", "isEditor", "isSoftwareMode", "canSwitchSoftwareMode", "isSupportQtAV",
                            "buildInfo", "buildVersion", "supportNewGet", "supportHostName"]
                    delegate: Label { text: modelData + " = " + $[modelData]; Layout.preferredWidth: 220 }
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
