import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "qrc:/fonts" as Fonts

// The Kestrin console: one page per capability of the host.
ApplicationWindow {
    id: root
    // Fits small screens (1024x600 netbooks) as well as the usual ones.
    width: Math.min(1100, Screen.desktopAvailableWidth > 0 ? Screen.desktopAvailableWidth : 1100)
    height: Math.min(720, Screen.desktopAvailableHeight > 0 ? Screen.desktopAvailableHeight : 720)
    visible: true
    title: "Kestrin 控制台"

    // Pages listen to these instead of defining root functions themselves.
    signal networkInfo(string invokeType, string text)
    signal httpResponse(int requestId, string body, int status)
    signal ztError(string text)

    property alias errors: errorModel
    // The speech service's state, kept here because its failure may be
    // reported before the Speech page exists: "unknown" until it reports,
    // "failed" after an init failure.
    property string speechState: "unknown"
    property string speechFailure: ""
    property alias speechProblems: speechProblemModel
    property var fonts: Fonts.AppFonts {}

    font.family: fonts.round
    // For shortened texts: the course font lacks "…", and Qt's eliding then
    // leaves it out, so a shortened path would look like a real one.
    readonly property string elideFont: "DejaVu Sans"

    ListModel { id: errorModel }
    ListModel { id: speechProblemModel }

    function addSpeechProblem(text) {
        speechProblemModel.insert(0, { "time": new Date().toLocaleTimeString(), "text": text })
    }

    // English beside the host's Chinese notices, so every pop-up is bilingual.
    readonly property var tipTranslations: [
        ["将要解压的文件不存在", "the file to unpack does not exist"],
        ["打开程序失败", "the program could not be started"],
        ["摄像头权限被拒绝或设备不可用", "camera refused or unavailable"],
        ["无法保存文件", "the file cannot be saved"],
        ["未找到摄像头设备", "no camera found"],
        ["麦克风权限已获得", "microphone available"],
        ["麦克风权限被拒绝或设备不可用", "microphone refused or unavailable"],
        ["麦克风权限被拒绝", "microphone refused"]
    ]
    function bilingualTip(text) {
        for (var i = 0; i < tipTranslations.length; ++i) {
            if (text.indexOf(tipTranslations[i][0]) === 0)
                return text + "\n" + tipTranslations[i][1]
        }
        return text
    }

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

    // For benchmarks and documentation: "--quit-after-load" ends the program
    // once the window exists; "--screenshot=<file.png>" saves the window a
    // moment after start ("--page=<n>" picks the page first) and quits.
    // "--page=<n>" is read before the pages exist, so that page is the only
    // one made at start.
    readonly property int startPage: {
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i].indexOf("--page=") === 0)
                return Math.max(0, Math.min(pages.count - 1, Number(args[i].substring(7)) || 0))
        }
        return 0
    }

    Component.onCompleted: {
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i] === "--quit-after-load")
                Qt.callLater(Qt.quit)
            else if (args[i].indexOf("--screenshot=") === 0)
                screenshotTimer.target = args[i].substring(13)
            else if (args[i] === "--visit-pages")
                visitTimer.start()
        }
        if (screenshotTimer.target !== "")
            screenshotTimer.start()
    }
    Timer {
        id: screenshotTimer
        property string target: ""
        interval: 1500
        onTriggered: {
            var started = frame.grabToImage(function(result) {
                console.info("screenshot " + (result.saveToFile(target) ? "saved to " : "failed: ") + target)
                Qt.quit()
            })
            if (!started) {
                console.info("screenshot failed: " + target)
                Qt.quit()
            }
        }
    }

    // "--visit-pages" opens every page once, then quits: a smoke test of the
    // whole console.
    Timer {
        id: visitTimer
        interval: 300
        repeat: true
        onTriggered: {
            console.info("visited page " + nav.currentIndex + " " + pages.get(nav.currentIndex).page)
            if (nav.currentIndex + 1 >= pages.count) { stop(); Qt.quit(); return }
            nav.currentIndex = nav.currentIndex + 1
        }
    }

    // Helper for pages: a small notice at the bottom of the window.
    function notify(text) { toast.show(text) }

    Connections {
        target: ztutil
        function onUiTip(str) { toast.show(root.bilingualTip(String(str))) }
        function onSendMscInitFailed() {
            root.speechState = "failed"
            // The host says why in lastError, set before this notice.
            var cause = ztutil.lastError
            root.speechFailure = cause.code === "speech.initFailed" ? String(cause.text) : ""
            root.addSpeechProblem("语音服务启动失败 the speech service failed to start (initFailed)"
                                  + (root.speechFailure ? ": " + root.speechFailure : ""))
        }
        function onSendMscError(error) { root.addSpeechProblem(String(error)) }
    }

    ListModel {
        id: pages
        ListElement { title: "系统文件夹"; subtitle: "Folders"; page: "pages/FoldersPage.qml" }
        ListElement { title: "日志"; subtitle: "Log"; page: "pages/LogPage.qml" }
        ListElement { title: "文件服务"; subtitle: "Files"; page: "pages/FilesPage.qml" }
        ListElement { title: "资源包"; subtitle: "Packages"; page: "pages/PackagesPage.qml" }
        ListElement { title: "对象存储"; subtitle: "Storage"; page: "pages/StoragePage.qml" }
        ListElement { title: "加密文件"; subtitle: "Protected files"; page: "pages/ProtectedFilesPage.qml" }
        ListElement { title: "系统信息"; subtitle: "System"; page: "pages/SystemPage.qml" }
        ListElement { title: "网络检测"; subtitle: "Network"; page: "pages/NetworkPage.qml" }
        ListElement { title: "下载队列"; subtitle: "Downloads"; page: "pages/DownloadsPage.qml" }
        ListElement { title: "HTTP 请求"; subtitle: "HTTP"; page: "pages/HttpPage.qml" }
        ListElement { title: "本地服务"; subtitle: "Live"; page: "pages/LivePage.qml" }
        ListElement { title: "语音识别"; subtitle: "Speech"; page: "pages/SpeechPage.qml" }
        ListElement { title: "录音"; subtitle: "Recorder"; page: "pages/RecorderPage.qml" }
        ListElement { title: "错误"; subtitle: "Errors"; page: "pages/ErrorsPage.qml" }
        ListElement { title: "崩溃捕获"; subtitle: "Crash"; page: "pages/CrashPage.qml" }
        ListElement { title: "数据统计"; subtitle: "Analytics"; page: "pages/AnalyticsPage.qml" }
        ListElement { title: "信任"; subtitle: "Trust"; page: "pages/TrustPage.qml" }
    }

    RowLayout {
        id: frame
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
                    Layout.leftMargin: 16
                    Layout.topMargin: 12
                    Layout.bottomMargin: 4
                    text: "Kestrin 学习助手"
                    color: "white"
                    font.family: root.fonts.bold
                    font.pixelSize: 20
                }
                Label {
                    Layout.leftMargin: 16
                    Layout.bottomMargin: 8
                    text: ($.isDebug ? "测试版 VuviZiri" : "Rero") + (($.isSoftwareMode) ? " · 软件渲染" : "")
                    color: "#b0bec5"
                }
                ListView {
                    id: nav
                    currentIndex: root.startPage
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    model: pages
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    // All seventeen entries fit the default 720 pixels; on a smaller screen
                    // the list scrolls and keeps the chosen page in view.
                    ScrollBar.vertical: ScrollBar {
                        policy: nav.contentHeight > nav.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    }
                    // Not before the layout has given the list its height.
                    onCurrentIndexChanged: if (height > 0) positionViewAtIndex(currentIndex, ListView.Contain)
                    onHeightChanged: if (height > 0) positionViewAtIndex(currentIndex, ListView.Center)
                    delegate: ItemDelegate {
                        width: nav.width
                        topPadding: 1
                        bottomPadding: 1
                        highlighted: ListView.isCurrentItem
                        onClicked: nav.currentIndex = index
                        contentItem: Column {
                            Label { text: model.title; color: "white"; font.pixelSize: 14 }
                            Label { text: model.subtitle; color: "#90a4ae"; font.pixelSize: 10 }
                        }
                        background: Rectangle { color: highlighted ? "#37474f" : "transparent" }
                    }
                }
            }
        }

        // One loader per page: only the page shown first is compiled and
        // created at start; each other page the first time it is chosen, and
        // then kept, so its state survives switching away and back.
        StackLayout {
            id: pageStack
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: nav.currentIndex
            Repeater {
                model: pages
                delegate: Loader {
                    readonly property bool isCurrent: index === nav.currentIndex
                    active: false
                    source: model.page
                    onIsCurrentChanged: if (isCurrent) active = true
                    Component.onCompleted: active = isCurrent
                    onLoaded: console.info("page created " + model.page)
                }
            }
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
