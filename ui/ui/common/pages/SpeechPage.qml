import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// Speech recognition: start and stop listening, the text recognised so far,
// and what the service reports. Listening also ends by itself once the
// speaker has been silent for vad_eos milliseconds.
Page {
    id: page
    padding: 24

    property bool listening: false
    // Start was pressed and nothing has come back yet: not "listening"
    // until the service shows it is (a first result), since a service that
    // cannot start answers with sendMscInitFailed instead.
    property bool starting: false
    property string runningText: ""
    property bool finalText: false
    property int resultCount: 0

    ListModel { id: finished }
    // Problems are collected by the window (root.speechProblems) from the
    // start of the run, so a service that failed before this page was first
    // opened still shows here.
    readonly property bool serviceFailed: root.speechState === "failed"

    // Asks the host to start the service again; an unavailable service
    // answers with sendMscInitFailed again, a running one says nothing.
    function checkService() {
        root.speechState = "unknown"
        ztutil.startMscRecogenizer()
    }
    readonly property string failureReason: serviceFailed ? root.speechFailure : ""
    Component.onCompleted: if (!serviceFailed) checkService()

    Connections {
        target: ztutil
        function onSendMscResult(result, is_last) {
            page.runningText = result
            page.finalText = is_last === 1
            page.resultCount += 1
            page.starting = false
            if (is_last === 1) {
                page.listening = false
                finished.insert(0, { "time": new Date().toLocaleTimeString(), "text": result })
            }
        }
        function onSendMscError(error) { page.listening = false; page.starting = false }
        function onSendMscInitFailed() { page.listening = false; page.starting = false }
    }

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
                title: "语音识别"
                subtitle: "Speech"
                description: "从默认麦克风听写：开始后识别到的文字随说随出，每次都是从开始听以来的全部文字。说完停顿 vad_eos 毫秒后自动结束；也可以手动停止。本机识别器为 PocketSphinx 英文模型，默认语法只认数学作答（零到一千的数、加减乘除、yes、no 等）。"
            }

            GroupBox {
                title: "听写 Dictation"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        Label { text: "静音结束 vad_eos" }
                        PlainSpinBox {
                            id: vadEos
                            from: 0
                            to: 10000
                            stepSize: 100
                            value: 2000
                        }
                        Label { text: "毫秒 ms"; color: "#78909c" }
                    }
                    RowLayout {
                        Button {
                            text: "开始 Start"
                            highlighted: true
                            enabled: !page.serviceFailed && !page.listening
                            onClicked: {
                                page.runningText = ""
                                page.finalText = false
                                page.resultCount = 0
                                page.listening = true
                                page.starting = true
                                // A service that cannot serve says so again
                                // (sendMscInitFailed) rather than staying silent.
                                ztutil.startMscRecogenizer()
                                ztutil.startMsc(vadEos.value)
                            }
                        }
                        Button {
                            text: "停止 Stop"
                            onClicked: { ztutil.stopMsc(); page.starting = false }
                        }
                        Button {
                            visible: page.serviceFailed
                            text: "重试服务 Retry service"
                            onClicked: page.checkService()
                        }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: page.serviceFailed ? "✕ 语音服务未启动 The speech service is not running"
                                                       + (page.failureReason ? "\n" + page.failureReason : "")
                                  : page.starting ? "… 已请求开始，等待第一个结果 Start requested, waiting for the first result"
                                  : page.listening ? "● 正在听 Listening (vad_eos " + vadEos.value + " ms)"
                                  : root.speechState === "unknown" ? "○ 空闲 Idle (服务未报错 the service reported no failure)"
                                  : "○ 空闲 Idle"
                            color: page.serviceFailed ? "#c62828" : page.starting ? "#ef6c00"
                                   : page.listening ? "#2e7d32" : "#78909c"
                        }
                    }
                }
            }

            GroupBox {
                title: "识别结果 Running text"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Label {
                        Layout.fillWidth: true
                        text: page.runningText.length > 0 ? page.runningText : "（还没有文字）"
                        font.pixelSize: 22
                        wrapMode: Text.Wrap
                        color: page.runningText.length > 0 ? "#263238" : "#b0bec5"
                    }
                    Label {
                        text: "结果 " + page.resultCount + " 次" + (page.finalText ? " · 已完成 final" : "")
                        color: "#78909c"
                    }
                }
            }

            GroupBox {
                title: "最终结果 Final results"
                Layout.fillWidth: true
                visible: finished.count > 0
                ColumnLayout {
                    anchors.fill: parent
                    Repeater {
                        model: finished
                        delegate: Label { text: model.time + "  " + model.text; wrapMode: Text.Wrap }
                    }
                }
            }

            GroupBox {
                title: "错误 Errors"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Label {
                        visible: root.speechProblems.count === 0
                        text: "没有错误 None"
                        color: "#78909c"
                    }
                    Repeater {
                        model: root.speechProblems
                        delegate: Label {
                            Layout.fillWidth: true
                            text: model.time + "  " + model.text
                            color: "#c62828"
                            font.family: "monospace"
                            wrapMode: Text.WrapAnywhere
                        }
                    }
                }
            }
        }
    }
}
