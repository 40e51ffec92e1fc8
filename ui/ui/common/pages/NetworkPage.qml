import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../widgets"

// The network checks the course runs before a live lesson: adapters, local
// address, ping, download and upload speed, and the POST check.
Page {
    id: page
    padding: 24

    function refreshAdapters() {
        adapters.clear()
        // "name@mac#label$ip¥mask&" per IPv4 address of each usable adapter.
        var groups = ztutil.getNetworkInfo().split("&")
        for (var i = 0; i < groups.length; ++i) {
            var g = groups[i]
            if (g === "")
                continue
            var at = g.indexOf("@"), hash = g.indexOf("#"), dollar = g.indexOf("$"), yen = g.indexOf("¥")
            adapters.append({ "name": g.substring(0, at), "mac": g.substring(at + 1, hash),
                              "label": g.substring(hash + 1, dollar), "ip": g.substring(dollar + 1, yen),
                              "mask": g.substring(yen + 1) })
        }
        localIp.value = ztutil.getLocalIP()
    }

    Component.onCompleted: refreshAdapters()

    ListModel { id: adapters }

    Connections {
        target: root
        function onNetworkInfo(invokeType, text) {
            if (invokeType === "ping")
                pingReport.text = text === "" ? "无法解析主机 host not found" : text.split("   ").join("\n")
            else if (invokeType === "download_speed")
                downloadSpeed.value = text
            else if (invokeType === "download_finished")
                downloadResult.value = "完成 finished: " + text
            else if (invokeType === "push_oss")
                uploadSpeed.value = text
        }
    }
    Connections {
        target: ztutil
        function onDownloadProgressChanged(bytesReceived, bytesTotal) {
            downloadProgress.value = bytesTotal > 0 ? bytesReceived / bytesTotal : 0
        }
        function onDownloadFailed(reason) { downloadResult.value = "失败 failed: " + reason }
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
                title: "网络检测"
                subtitle: "Network"
                description: "只列出已启用、可广播和组播的网卡（不含回环和 VMware 虚拟网卡）。"
            }

            GroupBox {
                title: "网卡 Adapters"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Label { visible: adapters.count === 0; text: "没有符合条件的网卡 none"; color: "#78909c" }
                    Repeater {
                        model: adapters
                        ResultLine {
                            label: model.label
                            value: model.ip + " / " + model.mask + "   " + model.mac + "   (" + model.name + ")"
                        }
                    }
                    ResultLine { id: localIp; label: "本机地址 Local IP" }
                    Button { text: "刷新 Refresh"; onClicked: page.refreshAdapters() }
                }
            }

            GroupBox {
                title: "Ping"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        TextField { id: pingHost; Layout.fillWidth: true; text: "127.0.0.1"; selectByMouse: true }
                        Label { text: "次数 Count" }
                        PlainSpinBox { id: pingCount; from: 0; to: 20; value: 4; editable: false }
                        Button {
                            text: "开始 Ping"
                            highlighted: true
                            onClicked: {
                                pingReport.text = "…"
                                // Blocks until every reply or timeout is in (up to 2.1 s each).
                                ztutil.pingDetection(pingCount.value, pingHost.text)
                            }
                        }
                    }
                    TextArea {
                        id: pingReport
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.family: "monospace"
                        placeholderText: "Pinging …"
                    }
                }
            }

            GroupBox {
                title: "下载测速 Download check"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        TextField { id: downloadUrl; Layout.fillWidth: true; placeholderText: "https://…/probe.bin"; selectByMouse: true }
                        TextField { id: downloadName; Layout.preferredWidth: 160; text: "netcheck.bin"; selectByMouse: true }
                        Button {
                            text: "开始 Start"
                            enabled: downloadUrl.text.length > 0
                            onClicked: {
                                downloadResult.value = ""
                                downloadSpeed.value = ""
                                downloadProgress.value = 0
                                ztutil.downloadDetection(downloadUrl.text, downloadName.text)
                            }
                        }
                    }
                    ProgressBar { id: downloadProgress; Layout.fillWidth: true }
                    ResultLine { id: downloadSpeed; label: "速度 Speed" }
                    ResultLine { id: downloadResult; label: "结果 Result" }
                }
            }

            GroupBox {
                title: "上传测速 Upload check"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    RowLayout {
                        Label { text: "用户 uid" }
                        TextField { id: uploadUid; Layout.preferredWidth: 120; text: "console"; selectByMouse: true }
                        Label { text: "目录 Folder" }
                        TextField { id: uploadFolder; Layout.fillWidth: true; text: "netcheck"; selectByMouse: true }
                        Button {
                            text: "开始 Start"
                            enabled: uploadUid.text.length > 0 && uploadFolder.text.length > 0
                            onClicked: {
                                uploadSpeed.value = "…"
                                ztutil.pushOssDetection(uploadUid.text, uploadFolder.text)
                            }
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: "#78909c"
                        text: "上传数据目录中的 " + uploadFolder.text + ".png；失败时原因写在标准输出。"
                    }
                    ResultLine { id: uploadSpeed; label: "速度 Speed" }
                }
            }

            GroupBox {
                title: "POST 检测 POST check"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: "#455a64"
                        text: "把数据目录中的 littlebutterfly.png 以表单提交到直播服务 (部署设置 live/host) 的 /live-api/v1/ping。"
                    }
                    RowLayout {
                        Button {
                            text: "发送 Send"
                            onClicked: {
                                postResult.value = ztutil.fileExists(ztutil.getWritablePath() + "/littlebutterfly.png")
                                                 ? "已发送：回答和速度写在日志里 (obj url / obj message)"
                                                 : "缺少 littlebutterfly.png，未发送"
                                ztutil.postDetection()
                            }
                        }
                    }
                    ResultLine { id: postResult; label: "结果 Result" }
                }
            }
        }
    }
}
