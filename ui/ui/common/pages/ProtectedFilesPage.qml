import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import "../widgets"

// Decodes an XXTEA-protected content file with the key the course holds.
Page {
    padding: 24

    function pathOf(url) { return decodeURIComponent(String(url).replace(/^file:\/\//, "")) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader {
            title: "加密文件"
            subtitle: "Protected files"
            description: "用课程给出的密钥解密 XXTEA 加密的内容文件；密钥只用前 16 个字节。"
        }

        GroupBox {
            title: "解密 Decode"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                RowLayout {
                    Label { text: "加密文件 Source"; Layout.preferredWidth: 130 }
                    PathField { id: source; Layout.fillWidth: true; placeholderText: "lesson.bin"; selectByMouse: true }
                    Button { text: "选择… Pick"; onClicked: sourceDialog.open() }
                }
                RowLayout {
                    Label { text: "保存到 Dest"; Layout.preferredWidth: 130 }
                    PathField { id: dest; Layout.fillWidth: true; placeholderText: "lesson.js"; selectByMouse: true }
                }
                RowLayout {
                    Label { text: "密钥 Key"; Layout.preferredWidth: 130 }
                    TextField {
                        id: key
                        Layout.fillWidth: true
                        echoMode: showKey.checked ? TextInput.Normal : TextInput.Password
                        selectByMouse: true
                    }
                    CheckBox { id: showKey; text: "显示 Show" }
                    Button {
                        text: "解密 Decode"
                        highlighted: true
                        enabled: source.text.length > 0 && dest.text.length > 0
                        onClicked: {
                            var ok = ztutil.decodeXXTea(source.text, dest.text, key.text)
                            outcome.value = ok ? "成功 decoded" : "失败：文件不存在、密钥不对或文件已损坏"
                            preview.text = ok ? ztutil.readString(dest.text).substring(0, 4000) : ""
                            root.notify(ok ? "解密完成 decoded" : "解密失败 decoding failed")
                        }
                    }
                }
                ResultLine { id: outcome; label: "结果 Outcome" }
            }
        }

        GroupBox {
            title: "预览 Preview"
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollView {
                anchors.fill: parent
                TextArea { id: preview; readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap }
            }
        }
    }

    Platform.FileDialog {
        id: sourceDialog
        onAccepted: {
            source.text = pathOf(file)
            if (dest.text === "")
                dest.text = source.text.replace(/\.[^./]*$/, "") + ".txt"
        }
    }
}
