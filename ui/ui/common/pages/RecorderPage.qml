import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtMultimedia 5.15
import "../widgets"

// Voice clips with MyAudioRecorder: record, stop, cancel and play back; and
// the camera and microphone checks. Problems arrive as the recorder's error
// texts and, for the checks, as the bridge's notices.
Page {
    id: page
    padding: 24

    property string lastClip: ""
    // The recorder's "file" property has no change signal, so the page reads
    // it again whenever the recorder reports.
    property string clipFile: ""
    property string checkResult: ""
    property bool recordingOk: false
    // Whether a recorder with an input device exists; without one Record
    // and Play back stay off instead of failing later.
    property bool micAvailable: false
    property bool recording: false
    // The last clip as it is on disk after Stop: "" (none yet), "ok",
    // "empty" (the file is there but nothing was recorded) or "missing".
    property string clipState: ""

    function checkClip() {
        if (page.lastClip.length === 0) {
            page.clipState = ""
        } else if (!ztutil.fileExists(page.lastClip)) {
            page.clipState = "missing"
        } else {
            page.clipState = MyAudioRecorder.getDuration() > 0 ? "ok" : "empty"
        }
    }
    function stateText() {
        if (!page.micAvailable)
            return "✕ 没有可用的麦克风 No usable microphone"
        if (page.recording)
            return page.recordingOk ? "● 录音已开始 recording started" : "✕ 录音没有开始 recording did not start"
        var text = { "": "（还没有录音 no clip yet）", "ok": "✓ 已录好 clip recorded",
                     "empty": "✕ 文件是空的，没有录到声音 the clip is empty, nothing was recorded",
                     "missing": "✕ 文件不存在 the clip file does not exist" }[page.clipState]
        return text + (player.playbackState === Audio.PlayingState ? " · 正在播放 playing" : "")
    }

    ListModel { id: notices }

    function addNotice(text) {
        notices.insert(0, { "time": new Date().toLocaleTimeString(), "text": text })
    }
    // The extension follows the container the recorder chose (AAC in 3GP
    // where the encoders are installed, else Vorbis in Ogg).
    function clipExtension() {
        MyAudioRecorder.isCanUse()
        var container = MyAudioRecorder.container()
        return container === "3gp" || container === "mp4" ? container : "ogg"
    }
    function defaultClipName() {
        return ztutil.getWritablePath() + "/clips/clip-" + Qt.formatDateTime(new Date(), "yyyyMMdd-hhmmss") + "." + clipExtension()
    }
    function formatText() {
        if (!MyAudioRecorder.isCanUse() || MyAudioRecorder.codec() === "")
            return "不可用 Unavailable"
        return MyAudioRecorder.codec() + " / " + MyAudioRecorder.container() + " · " + MyAudioRecorder.sampleRate() + " Hz"
    }

    Connections {
        target: MyAudioRecorder
        function onDurationChanged(duration) { page.clipFile = MyAudioRecorder.getFilePath() }
        function onRecorderError(strErr) {
            page.clipFile = MyAudioRecorder.getFilePath()
            page.recordingOk = MyAudioRecorder.success()
            page.recording = page.recordingOk
            page.addNotice("录音 " + strErr)
        }
    }
    Connections {
        target: ztutil
        function onUiTip(str) { page.addNotice(str) }
    }

    Audio { id: player }

    Component.onCompleted: page.micAvailable = MyAudioRecorder.isCanUse()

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
                title: "录音"
                subtitle: "Recorder"
                description: "在默认输入设备上录一段语音到指定文件（AAC 编码的 3GP；缺少编码器时退回 Ogg Vorbis）。取消会删除刚录的文件。"
            }

            GroupBox {
                title: "录音 Record"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        Layout.fillWidth: true
                        PathField {
                            id: clipName
                            Layout.fillWidth: true
                            selectByMouse: true
                            placeholderText: "文件路径 File"
                            Component.onCompleted: text = page.defaultClipName()
                        }
                        Button { text: "新文件名 New name"; onClicked: clipName.text = page.defaultClipName() }
                    }
                    RowLayout {
                        Button {
                            text: "录音 Record"
                            highlighted: true
                            enabled: page.micAvailable && !page.recording
                            onClicked: {
                                player.stop()
                                MyAudioRecorder.record(clipName.text)
                                page.lastClip = MyAudioRecorder.getFilePath().length > 0 ? MyAudioRecorder.getFilePath() : clipName.text
                                page.clipFile = page.lastClip
                                page.recordingOk = MyAudioRecorder.success()
                                page.recording = page.recordingOk
                                page.clipState = ""
                                formatLine.value = page.formatText()
                            }
                        }
                        Button {
                            text: "停止 Stop"
                            enabled: page.recording
                            onClicked: {
                                MyAudioRecorder.stop()
                                page.recording = false
                                page.clipFile = MyAudioRecorder.getFilePath() || page.lastClip
                                page.checkClip()
                            }
                        }
                        Button {
                            text: "取消 Cancel"
                            enabled: page.recording
                            onClicked: {
                                MyAudioRecorder.cancelRecord()
                                page.recording = false
                                page.addNotice("已取消并删除 cancelled and deleted: " + page.lastClip)
                                page.clipFile = ""
                                page.lastClip = ""
                                page.clipState = ""
                            }
                        }
                        Button {
                            text: "播放 Play back"
                            enabled: page.clipState === "ok"
                            onClicked: {
                                player.source = "file://" + page.lastClip
                                player.play()
                            }
                        }
                    }
                    ResultLine { id: formatLine; label: "格式 Format"; value: page.formatText() }
                    ResultLine { label: "时长 Duration"; value: (MyAudioRecorder.duration / 1000).toFixed(1) + " s" }
                    ResultLine {
                        label: "文件 File"
                        value: page.clipFile.length === 0 ? "（还没有录音 none yet）"
                               : page.clipState === "missing" ? page.clipFile + "（不存在 does not exist）"
                               : page.clipFile
                    }
                    ResultLine { label: "状态 State"; value: page.stateText() }
                }
            }

            GroupBox {
                title: "设备检测 Camera and microphone"
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 4
                    Label { text: "摄像头 Camera" }
                    Button {
                        text: "检查 Check"
                        onClicked: page.checkResult = "摄像头 check: " + ztutil.checkCameraPermission()
                    }
                    Button { text: "请求 Request"; onClicked: ztutil.requestCameraPermission() }
                    Button { text: "强制请求 Force"; onClicked: ztutil.forceRequestCameraPermission() }
                    Label { text: "麦克风 Microphone" }
                    Button {
                        text: "检查 Check"
                        onClicked: page.checkResult = "麦克风 check: " + ztutil.checkMicrophonePermission()
                    }
                    Button { text: "请求 Request"; onClicked: ztutil.requestMicrophonePermission() }
                    Button { text: "强制请求 Force"; onClicked: ztutil.forceRequestMicrophonePermission() }
                    Label {
                        Layout.columnSpan: 4
                        text: page.checkResult.length > 0 ? page.checkResult : "检查结果 1 为可用，0 为不可用；请求的结果出现在下方提示里，设备正常时没有提示。"
                        color: "#607d8b"
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            GroupBox {
                title: "提示 Notices"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Label {
                        visible: notices.count === 0
                        text: "没有提示 None"
                        color: "#78909c"
                    }
                    Repeater {
                        model: notices
                        delegate: Label { text: model.time + "  " + model.text; wrapMode: Text.Wrap }
                    }
                }
            }
        }
    }
}
