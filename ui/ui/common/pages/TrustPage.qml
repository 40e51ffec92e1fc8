import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// What this start trusted: whether content keys are configured and
// signatures required, each package's verdict, and the lines of the data
// folder's environment file that were not taken.
Page {
    id: page
    padding: 24

    // Set by the host at start-up; an older host has none.
    readonly property var trust: typeof hostTrust !== "undefined" ? hostTrust : ({})
    readonly property bool known: trust.keysConfigured !== undefined

    function yesNo(value) { return value ? "是 yes" : "否 no" }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

        ColumnLayout {
            width: parent.width
            spacing: 10
            PageHeader {
                title: "信任"
                subtitle: "Trust"
                description: "配置了内容公钥时，只使用签名有效且版本不低于随程序发布版本的资源包；数据文件夹中的环境文件只能设置图形变量和允许的浏览器参数。"
            }
            Label { visible: !page.known; text: "此主程序不提供信任信息。"; color: "#b71c1c" }
            ResultLine { label: "内容公钥 Keys"; value: page.known ? (page.trust.keysConfigured
                         ? page.trust.keyCount + " 个 configured" : "未配置 none (不检查 unchecked)") : "" }
            ResultLine { label: "必须签名 Required"; value: page.known ? page.yesNo(page.trust.signaturesRequired) : "" }
            ResultLine {
                visible: page.known && page.trust.settingsError !== ""
                label: "设置错误 Error"; value: page.known ? page.trust.settingsError : ""
            }
            Label { text: "资源包 Packages"; font.bold: true }
            Repeater {
                model: page.known ? page.trust.packages : []
                delegate: ResultLine { label: String(modelData).split(":")[0]; value: String(modelData).substring(String(modelData).indexOf(":") + 2) }
            }
            Label { text: "被拒绝的环境文件行 Refused environment lines"; font.bold: true }
            Label {
                visible: page.known && page.trust.refused.length === 0
                text: "无 none"
                color: "#607d8b"
            }
            Repeater {
                model: page.known ? page.trust.refused : []
                delegate: ResultLine { label: "拒绝 refused"; value: modelData }
            }
            Repeater {
                model: page.known ? page.trust.notes : []
                delegate: ResultLine { label: "忽略 ignored"; value: modelData }
            }
        }
    }
}
