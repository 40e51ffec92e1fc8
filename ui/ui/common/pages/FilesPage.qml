import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import "../widgets"

Page {
    padding: 24
    property string folder: ztutil.getWritablePath()

    function pathOf(url) { return decodeURIComponent(String(url).replace(/^file:\/\//, "")) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        PageHeader { title: "文件服务"; subtitle: "Files" }

        GroupBox {
            title: "文本文件 Text file"
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                RowLayout {
                    PathField { id: textPath; Layout.fillWidth: true; text: folder + "/notes/hello.txt"; selectByMouse: true }
                    Button { text: "读取 Read"; onClicked: textBody.text = ztutil.readString(textPath.text) }
                    Button {
                        text: "写入 Write"
                        onClicked: root.notify(ztutil.writeString(textBody.text, textPath.text) ? "已保存 saved" : "保存失败 not saved")
                    }
                    Button {
                        text: "MD5"
                        onClicked: md5.value = ztutil.getMD5(textPath.text) || "(无法读取)"
                    }
                    Button {
                        text: "删除 Delete"
                        onClicked: root.notify(ztutil.deleteFile(textPath.text) ? "已删除 deleted" : "删除失败 not deleted")
                    }
                }
                TextArea { id: textBody; Layout.fillWidth: true; Layout.preferredHeight: 80; text: "你好，Kestrin！"; selectByMouse: true }
                ResultLine { id: md5; label: "MD5" }
            }
        }

        GroupBox {
            title: "解压 Unzip"
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                PathField { id: zipPath; Layout.fillWidth: true; placeholderText: "archive.zip"; selectByMouse: true }
                Button { text: "选择… Pick"; onClicked: zipDialog.open() }
                PathField { id: zipDest; Layout.fillWidth: true; text: folder + "/unpacked"; selectByMouse: true }
                Button {
                    text: "解压 Unzip"
                    onClicked: {
                        var ok = ztutil.unzip(zipPath.text, zipDest.text)
                        root.notify(ok ? "解压完成 unpacked" : "解压失败 unpacking failed")
                        listing.model = ztutil.listFiles(zipDest.text)
                        listPath.text = zipDest.text
                    }
                }
            }
        }

        GroupBox {
            title: "文件夹 Folder"
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                anchors.fill: parent
                RowLayout {
                    PathField { id: listPath; Layout.fillWidth: true; text: folder; selectByMouse: true }
                    Button { text: "列出 List"; onClicked: listing.model = ztutil.listFiles(listPath.text) }
                    Button {
                        text: "删除文件夹 Remove"
                        onClicked: {
                            root.notify(ztutil.rmDir(listPath.text) ? "已删除 deleted" : "删除失败 not deleted")
                            listing.model = ztutil.listFiles(listPath.text)
                        }
                    }
                }
                ListView {
                    id: listing
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: ztutil.listFiles(folder)
                    delegate: ItemDelegate {
                        width: listing.width
                        text: modelData
                        onDoubleClicked: {
                            var next = listPath.text + "/" + modelData
                            if (ztutil.listFiles(next).length > 0) { listPath.text = next; listing.model = ztutil.listFiles(next) }
                        }
                    }
                }
            }
        }
    }

    Platform.FileDialog {
        id: zipDialog
        nameFilters: ["ZIP (*.zip)"]
        onAccepted: zipPath.text = pathOf(file)
    }
}
