import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import "../widgets"

// Uploads a local file to the object store the way the course does: as an
// avatar (the signed address comes back) or as a speed check / screenshot
// (the speed comes back).
Page {
    padding: 24

    function pathOf(url) { return decodeURIComponent(String(url).replace(/^file:\/\//, "")) }
    function fileName(path) { return ztutil.getFileNameByPath(path) }

    Connections {
        target: ztutil
        function onSaveOSSAvatarUrl(url) { signedUrl.value = url }
    }
    Connections {
        target: root
        function onNetworkInfo(invokeType, text) {
            if (invokeType === "push_oss")
                speed.value = text
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader {
            title: "对象存储"
            subtitle: "Storage"
            description: "账号、地址和存储桶来自部署设置 (oss/…)；这里可以临时换一组访问密钥。"
        }

        GroupBox {
            title: "访问密钥 Access key"
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                TextField { id: keyId; Layout.fillWidth: true; placeholderText: "AccessKeyId"; selectByMouse: true }
                TextField {
                    id: keySecret
                    Layout.fillWidth: true
                    placeholderText: "AccessKeySecret"
                    echoMode: TextInput.Password
                }
                Button {
                    text: "设置 Set"
                    onClicked: {
                        ztutil.setOssKey(keyId.text, keySecret.text)
                        keySecret.text = ""
                        root.notify("密钥已更新（空的一项保持不变） keys updated (an empty one is kept)")
                    }
                }
            }
        }

        GroupBox {
            title: "上传 Upload"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                RowLayout {
                    Label { text: "文件 File"; Layout.preferredWidth: 100 }
                    TextField {
                        id: filePath
                        Layout.fillWidth: true
                        placeholderText: ztutil.getWritablePath() + "/avatar.png"
                        selectByMouse: true
                        onEditingFinished: if (objectKey.text === "") objectKey.text = "console/" + fileName(text)
                    }
                    Button { text: "选择… Pick"; onClicked: fileDialog.open() }
                }
                RowLayout {
                    Label { text: "对象名 Key"; Layout.preferredWidth: 100 }
                    TextField { id: objectKey; Layout.fillWidth: true; placeholderText: "avatar/<md5>.png"; selectByMouse: true }
                    Button {
                        text: "用 MD5 命名"
                        enabled: filePath.text.length > 0
                        onClicked: {
                            var md5 = ztutil.getMD5(filePath.text)
                            if (md5 === "") { root.notify("无法读取文件 the file cannot be read"); return }
                            var name = fileName(filePath.text)
                            var dot = name.lastIndexOf(".")
                            objectKey.text = "avatar/" + md5 + (dot > 0 ? name.substring(dot) : "")
                        }
                    }
                }
                RowLayout {
                    CheckBox { id: isSave; checked: true; text: "保存为头像 (返回地址) isSave" }
                    Item { Layout.fillWidth: true }
                    Button {
                        text: "上传 pushToOSS"
                        highlighted: true
                        enabled: filePath.text.length > 0 && objectKey.text.length > 0
                        onClicked: {
                            signedUrl.value = ""
                            speed.value = ""
                            var ok = ztutil.pushToOSS(filePath.text, objectKey.text, isSave.checked)
                            result.value = ok ? "成功 stored" : "失败 failed（错误见标准输出）"
                            root.notify(ok ? "上传完成 uploaded" : "上传失败 upload failed")
                        }
                    }
                    Button {
                        text: "截图上传 Screenshot"
                        enabled: filePath.text.length > 0 && objectKey.text.length > 0
                        onClicked: {
                            var ok = ztutil.sendCocosScreenshotToOSS(filePath.text, objectKey.text)
                            result.value = ok ? "成功 stored（速度和地址见日志）" : "失败 failed（见日志）"
                        }
                    }
                }
            }
        }

        GroupBox {
            title: "结果 Result"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                ResultLine { id: result; label: "结果 Outcome" }
                ResultLine { id: signedUrl; label: "签名地址 Signed URL" }
                ResultLine { id: speed; label: "速度 Speed" }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: "#78909c"
                    text: "签名地址 15 分钟内有效，只在保存头像时返回；不保存时返回上传速度。"
                }
            }
        }

        Item { Layout.fillHeight: true }
    }

    Platform.FileDialog {
        id: fileDialog
        onAccepted: {
            filePath.text = pathOf(file)
            objectKey.text = "console/" + fileName(filePath.text)
        }
    }
}
