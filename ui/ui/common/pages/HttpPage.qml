import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// Script HTTP requests: GET or POST with "name|value" headers; the answer
// comes back through the root function onGetResponse.
Page {
    id: page
    padding: 24

    property int waitingId: -1

    Connections {
        target: root
        function onHttpResponse(requestId, body, status) {
            responses.insert(0, { "requestId": requestId, "status": status, "body": body,
                                  "time": new Date().toLocaleTimeString() })
            if (requestId === page.waitingId) {
                // Without an answer the host says why in lastError (set just
                // before this notice): refused, not a URL, a time limit.
                var cause = ztutil.lastError
                statusLine.value = status === 0
                        ? "0 (无响应 no response" + (String(cause.code).indexOf("http.") === 0
                                                    ? ": " + cause.zh + " · " + cause.code + " " + cause.text : "") + ")"
                        : String(status)
                responseBody.text = body
                page.waitingId = -1
            }
        }
    }

    ListModel { id: responses }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader {
            title: "HTTP 请求"
            subtitle: "HTTP"
            description: "每行一个请求头，格式为 名称|值。重定向不会被跟随，证书错误会直接报告。"
        }

        GroupBox {
            title: "请求 Request"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                RowLayout {
                    ComboBox { id: method; model: ["GET", "POST"] }
                    TextField { id: url; Layout.fillWidth: true; placeholderText: "https://…"; selectByMouse: true }
                    Button {
                        text: "发送 Send"
                        enabled: url.text.length > 0
                        onClicked: {
                            var headers = headerText.text.split("\n").filter(function (line) { return line.trim() !== "" })
                            page.waitingId = method.currentText === "GET"
                                ? ztutil.httpGet(url.text, headers)
                                : ztutil.httpPost(url.text, headers, bodyText.text)
                            statusLine.value = "等待中 waiting… (id " + page.waitingId + ")"
                            responseBody.text = ""
                        }
                    }
                    Button {
                        text: "放弃 Drop"
                        enabled: page.waitingId >= 0
                        onClicked: {
                            ztutil.deleteHttpClient(page.waitingId)
                            statusLine.value = "已放弃 dropped (id " + page.waitingId + ")"
                            page.waitingId = -1
                        }
                    }
                }
                Label { text: "请求头 Headers" }
                TextArea { id: headerText; Layout.fillWidth: true; Layout.preferredHeight: 60; text: "Accept|application/json"; selectByMouse: true }
                Label { text: "请求体 Body (POST)"; visible: method.currentIndex === 1 }
                TextArea { id: bodyText; visible: method.currentIndex === 1; Layout.fillWidth: true; Layout.preferredHeight: 60; text: "{\"hello\": \"kestrin\"}"; selectByMouse: true }
            }
        }

        GroupBox {
            title: "响应 Response"
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                anchors.fill: parent
                ResultLine { id: statusLine; label: "状态 Status" }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    TextArea { id: responseBody; readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap }
                }
                Label { text: "历史 History" }
                ListView {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 90
                    clip: true
                    model: responses
                    delegate: Label {
                        width: ListView.view.width
                        elide: Text.ElideRight
                        font.family: root.elideFont
                        text: model.time + "  #" + model.requestId + "  " + model.status + "  " + model.body
                    }
                }
            }
        }
    }
}
