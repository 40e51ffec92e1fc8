import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import "../widgets"

Page {
    id: page
    padding: 24

    // A false result with what it means: the file is missing, the argument
    // was refused, or Qt (or the signature check) did not accept the file.
    function outcome(member, ok) {
        if (ok)
            return member + " → true"
        if (rccPath.text.trim() === "")
            return member + " → false: " + ztutil.lastError.text
        if (!ztutil.fileExists(rccPath.text))
            return member + " → false: 文件不存在 no such file: " + rccPath.text
        return member + " → false: " + (member === "registerRcc"
               ? "不是资源包、无法读取或签名不符 not a resource package, unreadable, or its signature does not pass (see the log)"
               : "这个文件没有注册 this file was not registered")
    }
    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        // Room for the scroll bar, so it does not cover the boxes' right edge.
        rightPadding: 14
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    ColumnLayout {
        width: parent.width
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
                Button { text: "注册 Register"; onClicked: result.value = page.outcome("registerRcc", ztutil.registerRcc(rccPath.text)) }
                Button { text: "注销 Unregister"; onClicked: result.value = page.outcome("unregisterRcc", ztutil.unregisterRcc(rccPath.text)) }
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
        GroupBox {
            title: "字体 Fonts"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                Label {
                    Layout.fillWidth: true
                    text: "宿主程序资源里的两种字体，由界面自己加载（这里在打开本页时加载）。控制台本身在系统装有同一字体时用系统的那份。\n" +
                          "The two fonts in the host's resources, which the UI loads itself (here when this page opens). " +
                          "The console itself uses an installed copy of the same font when the system has one."
                    wrapMode: Text.Wrap
                    color: "#607d8b"
                }
                Repeater {
                    model: ["qrc:/font/fzzy.ttf", "qrc:/font/fzcyjt.ttf"]
                    delegate: RowLayout {
                        FontLoader { id: hostFont; source: modelData }
                        Label { text: modelData; Layout.preferredWidth: 170; color: "#607d8b" }
                        Label {
                            Layout.preferredWidth: 200
                            text: hostFont.status === FontLoader.Ready ? hostFont.name
                                : hostFont.status === FontLoader.Error ? "加载失败 not loaded" : "…"
                            color: hostFont.status === FontLoader.Error ? "#c62828" : "#263238"
                        }
                        Label {
                            text: "一二三 1 + 2 = 3"
                            font.family: hostFont.status === FontLoader.Ready ? hostFont.name : ""
                            font.pixelSize: 20
                        }
                    }
                }
            }
        }
        GroupBox {
            title: "启动报告 Start-up report"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                Label {
                    Layout.fillWidth: true
                    text: "本次启动时每个资源包试过的位置和结果（取自 log.txt）。\nWhere each package was looked for at this start, and what was found (from log.txt)."
                    wrapMode: Text.Wrap
                    color: "#607d8b"
                }
                Repeater {
                    id: reportLines
                    model: []
                    delegate: Label {
                        Layout.fillWidth: true
                        text: modelData
                        wrapMode: Text.WrapAnywhere
                        font.family: "monospace"
                        color: modelData.indexOf("no usable package") >= 0 || modelData.indexOf("rejected") >= 0
                               ? "#c62828" : "#263238"
                    }
                }
                Button { text: "刷新 Refresh"; onClicked: page.readReport() }
            }
        }
    }
    }
    function readReport() {
        var lines = ztutil.readString(ztutil.getWritablePath() + "/log.txt").split(/\r?\n/)
        reportLines.model = lines.filter(function(line) { return line.indexOf("package ") === 0 })
    }
    Component.onCompleted: readReport()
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
