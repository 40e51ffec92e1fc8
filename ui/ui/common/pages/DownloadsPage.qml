import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// The download queue: add entries, watch the running one, cancel one or all.
// The host runs one transfer at a time in the order added; this page mirrors
// that order to show each entry's state.
Page {
    id: page
    padding: 24

    property string folder: ztutil.getWritablePath() + "/downloads"
    property string lastError: ""

    ListModel { id: entries }
    ListModel { id: problems }

    // The entry the host is working on: the first one not yet over.
    function activeIndex() {
        for (var i = 0; i < entries.count; ++i) {
            var s = entries.get(i).state
            if (s === "queued" || s === "running")
                return i
        }
        return -1
    }
    function stateText(s) {
        return { "queued": "排队 queued", "running": "下载中 running", "done": "完成 done",
                 "failed": "失败 failed", "cancelled": "已取消 cancelled" }[s] || s
    }
    function addProblem(text) {
        problems.insert(0, { "time": new Date().toLocaleTimeString(), "text": text })
    }

    Connections {
        target: ztutil
        function onDownloadProgressChanged(bytesReceived, bytesTotal) {
            var i = activeIndex()
            if (i < 0)
                return
            entries.setProperty(i, "state", "running")
            entries.setProperty(i, "received", bytesReceived)
            entries.setProperty(i, "total", bytesTotal)
            progress.value = bytesTotal > 0 ? bytesReceived / bytesTotal : 0
            progress.indeterminate = bytesTotal <= 0
            bytesLine.value = bytesReceived + (bytesTotal > 0 ? " / " + bytesTotal : "") + " bytes"
        }
        function onCurrDownloadSpeed(speed, unit) {
            // Before the first byte the host's rate is not a number yet.
            speedLine.value = isFinite(speed) ? speed.toFixed(1) + " " + unit : "—"
        }
        function onDownloadFailed(reason) {
            var i = activeIndex()
            if (i >= 0)
                entries.setProperty(i, "state", "failed")
            var cause = ztutil.lastError
            addProblem(reason + (cause.code ? "  (" + cause.code + ": " + cause.text + ")" : ""))
        }
    }
    Connections {
        target: root
        function onNetworkInfo(invokeType, text) {
            if (invokeType !== "download_finished")
                return
            var i = activeIndex()
            if (i >= 0) {
                var cancelled = entries.get(i).cancelRequested
                var failed = lastError.indexOf(text + " ") === 0
                entries.setProperty(i, "state", cancelled ? "cancelled" : (failed ? "failed" : "done"))
                entries.setProperty(i, "target", text)
            }
            if (lastError !== "")
                speedLine.value = "—"
            lastError = ""
            progress.value = 0
            progress.indeterminate = false
        }
        function onZtError(text) {
            if (/ (download|open|mkdir) failed$/.test(text)) {
                lastError = text
                // The host sets the cause just before this notice: a 404 and
                // a refused connection read differently here.
                var cause = ztutil.lastError
                addProblem(text + (String(cause.code).indexOf("download.") === 0
                                   ? "  (" + cause.code + ": " + cause.text + ")" + "\n" + cause.zh : ""))
            }
        }
    }

    // The page scrolls when the window is too small for it; in a large one
    // the queue takes the room that is left.
    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        // Room for the scroll bar, so it does not cover the boxes' right edge.
        rightPadding: 14
        // Below this the boxes would squeeze the queue and the errors away.
        readonly property int minimumContentHeight: 780
        contentHeight: column.height
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        clip: true

        ColumnLayout {
            id: column
            width: scroller.availableWidth
            height: Math.max(scroller.availableHeight, scroller.minimumContentHeight)
            spacing: 10
            PageHeader {
                title: "下载队列"
                subtitle: "Downloads"
                description: "一次只下载一个文件，按加入顺序进行；下载成功后才替换目标文件。"
            }

            GroupBox {
                title: "新下载 New download"
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 2
                    Label { text: "地址 URL" }
                    TextField { id: url; Layout.fillWidth: true; placeholderText: "https://…/pack.zip"; selectByMouse: true }
                    Label { text: "文件名 Name" }
                    TextField { id: saveName; Layout.fillWidth: true; placeholderText: "(取自地址 from the URL)"; selectByMouse: true }
                    Label { text: "文件夹 Folder" }
                    PathField { id: savePath; Layout.fillWidth: true; text: page.folder; selectByMouse: true }
                    Item { width: 1 }
                    RowLayout {
                        Button {
                            text: "加入队列 Add"
                            enabled: url.text.length > 0
                            onClicked: {
                                ztutil.download(url.text, saveName.text, savePath.text)
                                entries.append({ "url": url.text, "name": saveName.text, "state": "queued",
                                                 "received": 0, "total": -1, "target": "", "cancelRequested": false })
                            }
                        }
                        Button {
                            text: "全部取消 Cancel all"
                            onClicked: {
                                ztutil.cancelAllDownload()
                                for (var i = 0; i < entries.count; ++i) {
                                    if (entries.get(i).state === "queued")
                                        entries.setProperty(i, "state", "cancelled")
                                }
                            }
                        }
                        Button { text: "清除记录 Clear"; onClicked: { entries.clear(); problems.clear() } }
                    }
                }
            }

            GroupBox {
                title: "当前下载 Current transfer"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    ProgressBar { id: progress; Layout.fillWidth: true; from: 0; to: 1 }
                    ResultLine { id: speedLine; label: "速度 Speed" }
                    ResultLine { id: bytesLine; label: "已接收 Received" }
                }
            }

            GroupBox {
                title: "队列 Queue"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // Room for three whole rows.
                Layout.minimumHeight: 190
                ListView {
                    id: queueView
                    anchors.fill: parent
                    clip: true
                    model: entries
                    delegate: RowLayout {
                        width: queueView.width
                        Label { text: page.stateText(model.state); Layout.preferredWidth: 120 }
                        Label {
                            text: model.url + (model.target ? "  →  " + model.target : "")
                            elide: Text.ElideMiddle
                            font.family: root.elideFont
                            Layout.fillWidth: true
                        }
                        Button {
                            text: "取消 Cancel"
                            enabled: model.state === "queued" || model.state === "running"
                            onClicked: {
                                ztutil.cancelDownload(model.url)
                                if (model.state === "queued")
                                    entries.setProperty(index, "state", "cancelled")
                                else
                                    entries.setProperty(index, "cancelRequested", true)
                            }
                        }
                    }
                }
            }

            GroupBox {
                title: "错误 Errors"
                Layout.fillWidth: true
                Layout.preferredHeight: 120
                Layout.minimumHeight: 120
                ListView {
                    id: problemView
                    anchors.fill: parent
                    clip: true
                    model: problems
                    spacing: 4
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    // Whole texts, wrapped: the cause is at the end of the line.
                    delegate: Label {
                        width: problemView.width - 12
                        text: model.time + "  " + model.text
                        color: "#c62828"
                        wrapMode: Text.WrapAnywhere
                    }
                    Label {
                        visible: problems.count === 0
                        text: "没有错误 None"
                        color: "#78909c"
                    }
                }
            }
        }
    }
}
