import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// Every machine fact the host reports, the drives with their sizes, and the
// program starts the course uses (opening a program, running an installer).
Page {
    id: page
    padding: 24

    readonly property var factNames: [
        ["machineUniqueId", "机器 Machine"], ["bootUniqueId", "启动 Boot"],
        ["prettyProductName", "系统 OS"], ["productType", "类型 Type"],
        ["productVersion", "版本 Version"], ["kernelType", "内核 Kernel"],
        ["kernelVersion", "内核版本 Release"], ["currentCpuArchitecture", "架构 CPU arch"],
        ["buildCpuArchitecture", "构建架构 Build"], ["buildAbi", "构建 ABI"],
        ["cpuName", "处理器 CPU"], ["osBit", "位数 Bits"], ["displayCard", "显卡 Graphics"]
    ]

    function gib(bytes) {
        return bytes < 0 ? "—" : (bytes / 1073741824).toFixed(1) + " GiB"
    }

    function refresh() {
        facts.clear()
        for (var i = 0; i < factNames.length; ++i) {
            var value = ztutil[factNames[i][0]]()
            facts.append({ "label": factNames[i][1], "value": value === "" ? "（无 none）" : value })
        }
        disks.clear()
        var names = ztutil.getDiskNames()
        for (var d = 0; d < names.length; ++d)
            disks.append({ "name": names[d], "free": ztutil.getFreeSpace(names[d]), "total": ztutil.getTotalSpace(names[d]) })
    }

    Component.onCompleted: refresh()

    ListModel { id: facts }
    ListModel { id: disks }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        // Room for the scroll bar, so it does not cover the boxes' right edge.
        rightPadding: 14
        // A page taller than the window shows that it scrolls.
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

        ColumnLayout {
            width: parent.width
            spacing: 10
            PageHeader {
                title: "系统信息"
                subtitle: "System"
                description: "每次读取都来自系统本身，不做缓存。"
            }

            GroupBox {
                title: "机器 Machine"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Repeater {
                        model: facts
                        ResultLine { label: model.label; value: model.value }
                    }
                    RowLayout {
                        Item { Layout.fillWidth: true }
                        Button {
                            text: "全屏保留边框 setWindowBorder"
                            onClicked: {
                                ztutil.setWindowBorder(root)
                                root.notify("已请求（只有 Windows 平台提供此功能） requested (Windows only)")
                            }
                        }
                        Button { text: "刷新 Refresh"; onClicked: page.refresh() }
                    }
                }
            }

            GroupBox {
                title: "磁盘 Disks"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Repeater {
                        model: disks
                        ResultLine {
                            label: model.name
                            value: "可用 free " + page.gib(model.free) + " / 共 total " + page.gib(model.total)
                        }
                    }
                    RowLayout {
                        PathField { id: spacePath; Layout.fillWidth: true; placeholderText: ztutil.getHomePath(); selectByMouse: true }
                        Button {
                            text: "查询 Query"
                            onClicked: {
                                var path = spacePath.text === "" ? ztutil.getHomePath() : spacePath.text
                                var free = ztutil.getFreeSpace(path)
                                pathSpace.value = free < 0 ? "路径不存在 no such path"
                                                           : page.gib(free) + " / " + page.gib(ztutil.getTotalSpace(path))
                            }
                        }
                    }
                    ResultLine { id: pathSpace; label: "所在卷 Volume" }
                }
            }

            GroupBox {
                title: "程序 Programs"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        Label { text: "程序 Program"; Layout.preferredWidth: 120 }
                        TextField { id: program; Layout.fillWidth: true; placeholderText: "/usr/bin/xdg-open"; selectByMouse: true }
                    }
                    RowLayout {
                        Label { text: "参数 Argument"; Layout.preferredWidth: 120 }
                        TextField { id: argument; Layout.fillWidth: true; placeholderText: "（可空 optional）"; selectByMouse: true }
                    }
                    RowLayout {
                        Item { Layout.fillWidth: true }
                        Button {
                            text: "打开 openApp"
                            enabled: program.text.length > 0
                            onClicked: {
                                if (ztutil.openApp(program.text, argument.text))
                                    root.notify("已启动 started")
                            }
                        }
                        Button {
                            text: "启动 startProcess"
                            enabled: program.text.length > 0
                            onClicked: {
                                ztutil.startProcess(program.text, argument.text === "" ? [] : argument.text.split(" "))
                                root.notify("已请求启动（结果不回报） start requested (no result is reported)")
                            }
                        }
                        Button {
                            text: "安装并退出 updateNewApp"
                            enabled: program.text.length > 0
                            onClicked: confirmUpdate.open()
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: confirmUpdate
        anchors.centerIn: parent
        modal: true
        title: "运行安装包"
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label { text: "启动成功后本程序会退出，让安装包替换它。\n失败时程序继续运行，原因写在日志里。" }
        onAccepted: ztutil.updateNewApp(program.text)
    }
}
