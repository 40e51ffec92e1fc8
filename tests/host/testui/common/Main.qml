import QtQuick 2.15
import QtQuick.Window 2.15
import "marker.js" as Marker

// The test UI package: provides the root functions a course UI provides,
// reports every call the host makes, and runs the case file the test named
// with --e2e-case=<url>.
Window {
    id: root
    width: 320
    height: 240
    visible: true

    readonly property string packageName: Marker.name
    // A case that needs the answers of its requests sets this.
    property var responseHook: null

    function report(kind, data) {
        console.info("E2E " + encodeURIComponent(JSON.stringify({ "kind": kind, "data": data })))
    }
    function done(code) {
        Qt.exit(code === undefined ? 0 : code)
    }

    function closeWindow() { report("closeWindow", null) }
    function receiveZtError(error) { report("receiveZtError", error); return true }
    function receiveNetworkInfo(invokeType, text) {
        report("receiveNetworkInfo", { "type": invokeType, "text": text })
        return true
    }
    function onGetResponse(requestId, body, status) {
        report("onGetResponse", { "id": requestId, "body": body, "status": status })
        if (responseHook)
            responseHook(requestId, body, status)
        return true
    }

    Component.onCompleted: {
        report("loaded", packageName)
        // The case named on the command line, else the one in the home
        // folder (a process the host relaunched itself gets no arguments).
        var caseUrl = ""
        var args = Qt.application.arguments
        for (var i = 0; i < args.length; ++i) {
            if (args[i].indexOf("--e2e-case=") === 0)
                caseUrl = args[i].substring("--e2e-case=".length)
        }
        var homeCase = ztutil.getHomePath() + "/e2e-case.qml"
        if (caseUrl === "" && ztutil.fileExists(homeCase))
            caseUrl = "file://" + homeCase
        if (caseUrl === "")
            return
        var component = Qt.createComponent(caseUrl)
        if (component.status !== Component.Ready) {
            report("caseError", component.errorString())
            return
        }
        component.createObject(root, { "root": root })
    }
}
