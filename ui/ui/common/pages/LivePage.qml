import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// The local HTTP server and its /live endpoint: posted JSON arrives here with
// its waiting connection, and this page sends the answer.
Page {
    id: page
    padding: 24

    property bool running: false
    // Waiting connections by request number; a closed one turns null.
    property var sockets: ({})
    property int nextNumber: 1

    ListModel { id: requests }

    function answer(row) {
        var item = requests.get(row)
        var reply
        try {
            reply = JSON.parse(answerText.text)
        } catch (e) {
            root.notify("答复不是 JSON 对象 the answer is not a JSON object")
            return
        }
        var data = JSON.parse(item.data)
        for (var key in reply)
            data[key] = reply[key]
        var socket = sockets[item.number]
        ztutil.sendHttpResponse(socket, data)
        requests.setProperty(row, "answer", socket ? JSON.stringify(data) : "(连接已关闭 connection closed)")
        requests.setProperty(row, "answered", true)
        delete sockets[item.number]
    }

    Connections {
        target: ztutil
        function onLiveEndpointReceived(data, params, socket) {
            var number = page.nextNumber++
            page.sockets[number] = socket
            requests.insert(0, { "number": number, "time": new Date().toLocaleTimeString(),
                                 "params": JSON.stringify(params), "data": JSON.stringify(data),
                                 "answer": "", "answered": false })
            if (autoAnswer.checked)
                page.answer(0)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader {
            title: "本地服务"
            subtitle: "Live endpoint"
            description: "POST /live 的 JSON 会送到这里，等待答复；其他路径立即得到固定答复，其他方法返回 405。"
        }

        GroupBox {
            title: "服务器 Server"
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                Label { text: "端口 Port" }
                PlainSpinBox { id: port; from: 1; to: 65535; value: 18080 }
                Button {
                    text: page.running ? "重启 Restart" : "启动 Start"
                    onClicked: {
                        page.running = ztutil.startLocalHttpServer(port.value)
                        root.notify(page.running ? "已在端口 " + port.value + " 监听 listening on port " + port.value : "端口 " + port.value + " 无法使用 port " + port.value + " cannot be used")
                    }
                }
                Button {
                    text: "停止 Stop"
                    enabled: page.running
                    onClicked: { ztutil.stopLocalHttpServer(); page.running = false }
                }
                Label {
                    Layout.fillWidth: true
                    text: page.running ? "运行中 http://127.0.0.1:" + port.value + "/live" : "未运行 stopped"
                    color: page.running ? "#2e7d32" : "#78909c"
                }
            }
        }

        GroupBox {
            title: "答复 Answer"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                Label { text: "合并到 {\"status\": \"success\"} 的字段 Fields merged into the default answer" }
                TextArea { id: answerText; Layout.fillWidth: true; Layout.preferredHeight: 50; text: "{\"message\": \"收到 received\"}"; selectByMouse: true }
                CheckBox { id: autoAnswer; text: "立即自动答复 Answer at once" }
            }
        }

        GroupBox {
            title: "请求 Requests"
            Layout.fillWidth: true
            Layout.fillHeight: true
            ListView {
                id: requestView
                anchors.fill: parent
                clip: true
                spacing: 6
                model: requests
                delegate: ColumnLayout {
                    width: requestView.width
                    RowLayout {
                        Label { text: "#" + model.number + "  " + model.time; font.bold: true }
                        Label { text: model.params; Layout.fillWidth: true; elide: Text.ElideRight; font.family: root.elideFont }
                        Button { text: "答复 Answer"; enabled: !model.answered; onClicked: page.answer(index) }
                    }
                    Label {
                        visible: model.answered
                        text: "→ " + model.answer
                        color: "#2e7d32"
                        elide: Text.ElideRight
                        font.family: root.elideFont
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
}
