import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "../widgets"

// Usage analytics: start the client against a server, track events, and
// watch the staging file, which always holds what is still unsent.
Page {
    id: page
    padding: 24

    property bool started: false
    property int pending: 0
    property string lastDelivery: "—"
    property string lastAttempt: "—"

    function now() { return new Date().toLocaleTimeString() }

    // Record lines of the staging file: the queue, including a part in flight.
    function countStaged() {
        var lines = ztutil.readString(stagingPath.text).split("\n")
        var count = 0
        for (var i = 0; i < lines.length; ++i) {
            var line = lines[i]
            if (line.length > 1 && line.charAt(0) === "{" && line.charAt(line.length - 1) === "}")
                ++count
        }
        return count
    }

    // after: "sync" once a flush has returned, "" otherwise.
    function refresh(after) {
        var before = pending
        pending = countStaged()
        if (pending < before || (after === "sync" && pending === 0))
            lastDelivery = now() + (pending === 0 ? " · 全部送达 all delivered" : " · 还有 " + pending + " 条 left")
        if (after === "sync")
            lastAttempt = now() + (pending === 0 ? " · 成功 delivered" : " · 未送达，" + pending + " 条待发 not delivered")
    }

    function log(text) {
        history.insert(0, { "line": now() + "  " + text })
        if (history.count > 100)
            history.remove(100)
    }

    ListModel { id: history }

    // Tracking runs in the background: read the staging file a few times.
    Timer {
        id: poll
        property int ticks: 0
        interval: 400
        repeat: true
        onTriggered: { refresh(""); if (++ticks >= 10) stop() }
        function kick() { ticks = 0; restart() }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        // Room for the scroll bar, so it does not cover the boxes' right edge.
        rightPadding: 14
        // A page taller than the window shows that it scrolls.
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        clip: true

        ColumnLayout {
            width: parent.width
            spacing: 12

            PageHeader {
                title: "数据统计"
                subtitle: "Analytics"
                description: "事件先写入暂存文件，服务器确认后才删除；程序意外退出也不会丢失。Events are staged first and leave the file only once the server confirmed them. 磁盘已满或另一个进程仍占用暂存文件时，事件暂存在内存里，之后自动写入。While the disk is full or another process still owns the file, events wait in memory and are written once it takes them. 部署设置 analytics/enabled 与 analytics/allowedServers 可关闭统计或限定服务器 (https)。"
            }

            GroupBox {
                title: "初始化 Init"
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 2
                    Label { text: "服务器 Server" }
                    TextField { id: serverUrl; Layout.fillWidth: true; selectByMouse: true; text: "http://127.0.0.1:8106/sa?project=default" }
                    Label { text: "暂存文件 Staging file" }
                    PathField { id: stagingPath; Layout.fillWidth: true; selectByMouse: true; text: ztutil.getWritablePath() + "/sa_staging.txt" }
                    Label { text: "设备 ID Distinct id" }
                    TextField { id: distinctId; Layout.fillWidth: true; selectByMouse: true; text: "console-device" }
                    Label { text: "队列容量 Capacity" }
                    RowLayout {
                        PlainSpinBox { id: capacity; from: 0; to: 100000; value: 1000 }
                        CheckBox { id: isLogin; text: "已登录 Logged in" }
                    }
                }
            }
            RowLayout {
                Button {
                    text: "初始化 Init"
                    highlighted: true
                    onClicked: {
                        var screen = Screen
                        ztutil.sensorsInit(stagingPath.text, serverUrl.text, distinctId.text, isLogin.checked,
                                           capacity.value, screen.name, screen.width, screen.height)
                        started = true
                        log("sensorsInit " + distinctId.text + " → " + serverUrl.text)
                        refresh("")
                    }
                }
                Button {
                    text: "关闭 Shutdown"
                    onClicked: { ztutil.sensorsShutdown(); started = false; log("sensorsShutdown"); refresh("") }
                }
                Button {
                    text: "安装事件 AppInstall"
                    onClicked: { ztutil.sensorsAppInstall(); log("sensorsAppInstall"); refresh("") }
                }
            }

            GroupBox {
                title: "事件 Event"
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 2
                    Label { text: "事件名 Name" }
                    TextField { id: eventName; Layout.fillWidth: true; selectByMouse: true; text: "console_click" }
                    Label { text: "数据 Data" }
                    TextField { id: eventData; Layout.fillWidth: true; selectByMouse: true; text: "{\"from\":\"console\"}" }
                    Label { text: "用户 ID User id" }
                    TextField { id: userId; Layout.fillWidth: true; selectByMouse: true; placeholderText: "登录时使用 for login" }
                }
            }
            RowLayout {
                Button {
                    text: "发送 Track"
                    highlighted: true
                    onClicked: { ztutil.sensorsTrack(eventName.text, eventData.text); log("sensorsTrack " + eventName.text); poll.kick() }
                }
                Button {
                    text: "同步发送 Track (sync)"
                    onClicked: { ztutil.sensorsTrackSync(eventName.text, eventData.text); log("sensorsTrackSync " + eventName.text); refresh("sync") }
                }
                Button {
                    text: "登录 Login"
                    enabled: userId.text.length > 0
                    onClicked: { ztutil.sensorsLogin(userId.text); log("sensorsLogin " + userId.text); refresh("") }
                }
                Button { text: "刷新 Refresh"; onClicked: refresh("") }
            }

            GroupBox {
                title: "状态 Status"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    ResultLine { label: "客户端 Client"; value: started ? "已初始化 started" : "未初始化 not started" }
                    ResultLine { label: "待发送 Queue"; value: pending + " 条 records" }
                    ResultLine { label: "上次送达 Last delivery"; value: lastDelivery }
                    ResultLine { label: "上次同步发送 Last sync"; value: lastAttempt }
                }
            }

            Label { text: "记录 History"; color: "#607d8b" }
            Repeater {
                model: history
                Label { text: model.line; font.family: "monospace"; color: "#37474f" }
            }
        }
    }
}
