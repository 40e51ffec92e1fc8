import QtQuick 2.15

// The crash benchmark's UI package: provides the root functions, tells the
// benchmark it is up (a file "ready" in the data folder) and, when the file
// "crash-now" is there too, asks for the null-pointer crash test.
Item {
    function closeWindow() {}
    function receiveZtError(error) {}
    function receiveNetworkInfo(invokeType, text) {}
    function onGetResponse(id, body, status) {}

    Timer {
        interval: 200
        running: true
        onTriggered: {
            var folder = ztutil.getWritablePath()
            ztutil.writeString("ready", folder + "/ready")
            if (ztutil.readString(folder + "/crash-now") !== "")
                ztutil.triggerCrashTest(1)
        }
    }
}
