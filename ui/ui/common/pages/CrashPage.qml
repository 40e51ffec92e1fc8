import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import "../widgets"

// Crash capture: where the dumps go, the user id the crash alert carries, and
// a button per crash type to try the whole path (the program really crashes).
Page {
    id: page
    padding: 24

    // The host's crash folder: the first application-local data location.
    readonly property string crashFolder: {
        var locations = Platform.StandardPaths.standardLocations(Platform.StandardPaths.AppLocalDataLocation)
        var url = locations.length > 0 ? String(locations[0]) : ""
        return decodeURIComponent(url.replace(/^file:\/\//, "")) + "/crashs"
    }
    property string lastUserId: ""
    property bool userIdSet: false
    property var pendingCrash: null

    readonly property var crashTypes: [
        { "type": null, "title": "默认 Default", "detail": "triggerCrashTest()，同类型 1" },
        { "type": 1, "title": "空指针 Null pointer", "detail": "向空指针写入 42" },
        { "type": 2, "title": "越界写入 Past the stack", "detail": "越过局部数组 4,000,000 字节写入" },
        { "type": 3, "title": "除零 Divide by zero", "detail": "整数 100 除以 0" },
        { "type": 4, "title": "坏地址 Bad address", "detail": "向 0xDEADBEEF 写入 123" },
        { "type": 5, "title": "栈溢出 Stack overflow", "detail": "递归直到栈耗尽" },
        { "type": 0, "title": "其他值 Other value", "detail": "类型 0，同类型 1" }
    ]

    function refreshDumps() {
        dumps.clear()
        var names = ztutil.listFiles(crashFolder)
        for (var i = 0; i < names.length; ++i) {
            if (/\.dmp$/i.test(names[i]))
                dumps.append({ "name": names[i] })
        }
    }

    Component.onCompleted: refreshDumps()

    ListModel { id: dumps }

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
                title: "崩溃捕获"
                subtitle: "Crash"
                description: "程序崩溃时在崩溃文件夹写入 minidump，并向告警机器人发送一条崩溃告警。转储文件不上传，下次启动时删除。"
            }
            ResultLine { label: "崩溃文件夹 crashs"; value: page.crashFolder }

            GroupBox {
                title: "转储文件 Dumps"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Label {
                        visible: dumps.count === 0
                        text: "没有转储文件（启动时已清理）No dumps"
                        color: "#78909c"
                    }
                    Repeater {
                        model: dumps
                        delegate: Label { text: model.name; font.family: "monospace" }
                    }
                    Button { text: "刷新 Refresh"; onClicked: page.refreshDumps() }
                }
            }

            GroupBox {
                title: "用户 ID User id"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        TextField {
                            id: userIdField
                            Layout.preferredWidth: 320
                            placeholderText: "告警里的用户 ID"
                            selectByMouse: true
                        }
                        Button {
                            text: "设置 Set"
                            onClicked: {
                                if (ztutil.setBreakpadUserId(userIdField.text)) {
                                    page.lastUserId = userIdField.text
                                    page.userIdSet = true
                                    root.notify("已设置用户 ID user id set")
                                }
                            }
                        }
                    }
                    Label {
                        text: page.userIdSet ? "当前 Current：「" + page.lastUserId + "」"
                                             : "本次运行尚未设置（告警里为空）Not set in this run"
                        color: "#607d8b"
                    }
                }
            }

            GroupBox {
                title: "崩溃测试 Crash test"
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 2
                    Repeater {
                        model: page.crashTypes
                        delegate: RowLayout {
                            Layout.fillWidth: true
                            Button {
                                text: modelData.title
                                Layout.preferredWidth: 200
                                onClicked: {
                                    page.pendingCrash = modelData
                                    confirm.open()
                                }
                            }
                            Label { text: modelData.detail; color: "#607d8b"; Layout.fillWidth: true }
                        }
                    }
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    Dialog {
        id: confirm
        anchors.centerIn: parent
        modal: true
        title: "确认崩溃测试 Confirm"
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label {
            text: page.pendingCrash
                  ? "「" + page.pendingCrash.title + "」会让程序立即崩溃并退出。\n未保存的内容会丢失。继续吗？"
                  : ""
        }
        onAccepted: {
            var crash = page.pendingCrash
            page.pendingCrash = null
            if (!crash)
                return
            if (crash.type === null)
                ztutil.triggerCrashTest()
            else
                ztutil.triggerCrashTest(crash.type)
        }
        onRejected: page.pendingCrash = null
    }
}
