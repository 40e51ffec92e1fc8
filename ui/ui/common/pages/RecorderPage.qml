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

    // The last clip the recorder reported complete (clipFinished): only that
    // one is shown as a file and played back. A clip is written out a moment
    // after stop(); until then it is "finishing".
    property string lastClip: ""
    property string clipFile: ""
    // "", "recording" or "finishing": what happens to the clip in hand.
    property string clipState: ""
    property string checkResult: ""
    property bool recordingOk: false
    // Whether a recorder with an input device exists; without one Record
    // and Play back stay off instead of failing later.
    property bool micAvailable: false
    // Whether the last complete clip holds sound (an empty one is said so).
    property bool lastClipEmpty: false

    function stateText() {
        if (!page.micAvailable)
            return "✕ 没有可用的麦克风 No usable microphone"
        var text
        if (page.clipState === "recording")
            text = "● 录音已开始 recording started"
        else if (page.clipState === "finishing")
            text = "… 正在写出 finishing the clip"
        else if (page.lastClip.length === 0)
            text = "（还没有录音 no clip yet）"
        else if (!ztutil.fileExists(page.lastClip))
            text = "✕ 文件不存在 the clip file does not exist"
        else if (page.lastClipEmpty)
            text = "✕ 文件是空的，没有录到声音 the clip is empty, nothing was recorded"
        else
            text = "✓ 已录好 clip recorded"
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
        function onClipFinished(filePath) {
            page.lastClip = filePath
            page.clipFile = filePath
            page.lastClipEmpty = MyAudioRecorder.getDuration() <= 0
            if (page.clipState === "finishing")
                page.clipState = ""
            page.addNotice("录音完成 clip complete: " + filePath)
        }
        function onRecorderError(strErr) {
            page.recordingOk = MyAudioRecorder.success()
            if (!page.recordingOk)
                page.clipState = ""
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
                            enabled: page.micAvailable && page.clipState !== "recording"
                            onClicked: {
                                player.stop()
                                MyAudioRecorder.record(clipName.text)
                                page.recordingOk = MyAudioRecorder.success()
                                if (page.recordingOk)
                                    page.clipState = "recording"
                                formatLine.value = page.formatText()
                            }
                        }
                        Button {
                            text: "停止 Stop"
                            enabled: page.clipState === "recording"
                            // Returns at once; the file is shown when clipFinished says it is complete.
                            onClicked: {
                                MyAudioRecorder.stop()
                                if (page.clipState === "recording")
                                    page.clipState = "finishing"
                            }
                        }
                        Button {
                            text: "取消 Cancel"
                            enabled: page.clipState === "recording"
                            onClicked: {
                                MyAudioRecorder.cancelRecord()
                                page.addNotice("已取消并删除 cancelled and deleted: " + MyAudioRecorder.file)
                                page.clipState = ""
                            }
                        }
                        Button {
                            text: "播放 Play back"
                            enabled: page.micAvailable && page.lastClip.length > 0 && !page.lastClipEmpty
                                     && page.clipState !== "finishing" && ztutil.fileExists(page.lastClip)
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
                        value: page.clipState === "recording" ? "录音中 recording… " + MyAudioRecorder.file
                             : page.clipState === "finishing" ? "正在写出 finishing… " + MyAudioRecorder.file
                             : page.clipFile.length > 0 ? page.clipFile + " ✓" : "（还没有录音 none yet）"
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
