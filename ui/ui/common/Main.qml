import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "qrc:/fonts" as Fonts

// The Kestrin console: one page per capability of the host.
ApplicationWindow {
    id: root
    width: 1100
    height: 720
    visible: true
    title: "Kestrin 控制台"

    // Pages listen to these instead of defining root functions themselves.
    signal networkInfo(string invokeType, string text)
    signal httpResponse(int requestId, string body, int status)
    signal ztError(string text)

    property alias errors: errorModel
    property var fonts: Fonts.AppFonts {}

    font.family: fonts.round

    ListModel { id: errorModel }

    // --- root functions the host calls ---
    function closeWindow() {
        root.close()
    }
    function receiveZtError(error) {
        errorModel.insert(0, { "time": new Date().toLocaleTimeString(), "text": String(error) })
        ztError(String(error))
        toast.show(String(error))
        return true
    }
    function receiveNetworkInfo(invokeType, text) {
        networkInfo(String(invokeType), String(text))
        return true
    }
    function onGetResponse(requestId, body, status) {
        httpResponse(Number(requestId), String(body), Number(status))
        return true
    }

    // Helper for pages: a small notice at the bottom of the window.
    function notify(text) { toast.show(text) }

    Connections {
        target: ztutil
        function onUiTip(str) { toast.show(str) }
    }

    ListModel {
        id: pages
        ListElement { title: "系统文件夹"; subtitle: "Folders"; page: "pages/FoldersPage.qml" }
        ListElement { title: "日志"; subtitle: "Log"; page: "pages/LogPage.qml" }
        ListElement { title: "文件服务"; subtitle: "Files"; page: "pages/FilesPage.qml" }
        ListElement { title: "资源包"; subtitle: "Packages"; page: "pages/PackagesPage.qml" }
        ListElement { title: "错误"; subtitle: "Errors"; page: "pages/ErrorsPage.qml" }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 200
            color: "#263238"

            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                Label {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    text: "Kestrin 学习助手"
                    color: "white"
                    font.family: root.fonts.bold
                    font.pixelSize: 20
                }
                Label {
                    Layout.leftMargin: 16
                    Layout.bottomMargin: 12
                    text: ($.isDebug ? "测试版 VuviZiri" : "Rero") + (($.isSoftwareMode) ? " · 软件渲染" : "")
                    color: "#b0bec5"
                }
                ListView {
                    id: nav
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    model: pages
                    clip: true
                    delegate: ItemDelegate {
                        width: nav.width
                        highlighted: ListView.isCurrentItem
                        onClicked: nav.currentIndex = index
                        contentItem: Column {
                            Label { text: model.title; color: "white"; font.pixelSize: 16 }
                            Label { text: model.subtitle; color: "#90a4ae"; font.pixelSize: 11 }
                        }
                        background: Rectangle { color: highlighted ? "#37474f" : "transparent" }
                    }
                }
            }
        }

        Loader {
            id: pageLoader
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: pages.count > 0 ? pages.get(nav.currentIndex).page : ""
        }
    }

    Popup {
        id: toast
        function show(text) { toastText.text = text; open(); toastTimer.restart() }
        x: (root.width - width) / 2
        y: root.height - height - 24
        padding: 12
        background: Rectangle { color: "#323232"; radius: 6; opacity: 0.92 }
        Label { id: toastText; color: "white"; wrapMode: Text.Wrap; width: Math.min(implicitWidth, root.width * 0.6) }
        Timer { id: toastTimer; interval: 3500; onTriggered: toast.close() }
    }
}
