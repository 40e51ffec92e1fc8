#include "host/BridgeDescriptions.h"

#include <QHash>

namespace host {

namespace {

const QHash<QString, QString> &texts()
{
    static const QHash<QString, QString> table{
        // --- ztutil: signals ---
        {"ztutil.downloadProgressChanged", "Bytes received so far and the total of the current download (-1 when the server announces no length)."},
        {"ztutil.downloadFinished", "A download ended: after success, and also after a failed transfer (a 404, a refused connection), which is reported through receiveZtError first; lastError has the cause. Also sent after cancelAllDownload, not after cancelDownload."},
        {"ztutil.currDownloadSpeed", "The current download's speed with its unit (\"bytes/sec\", \"kB/s\" or \"MB/s\"), while data arrives."},
        {"ztutil.downloadFailed", "A queued download could not start (its folder or file cannot be made); the reason names the file. lastError has the cause."},
        {"ztutil.uiTip", "A text for the UI to show, from unzip, decodeXXTea, the camera and microphone probes and openApp."},
        {"ztutil.recorderError", "Declared for the scripts; never emitted by the host (the recorder's own recorderError is)."},
        {"ztutil.saveOSSAvatarUrl", "The address of a file that pushToOSS uploaded with isSave."},
        {"ztutil.catchCrash", "Declared for the scripts; never emitted by the host (crashes are reported by the crash alert)."},
        {"ztutil.sendMscResult", "Recognised text of the running speech session; is_last is 1 for the final result, sent exactly once per "
         "listening period. An empty final result comes just after a `sendMscError` naming why: `nothing heard` or "
         "`not an answer` (README, speech)."},
        {"ztutil.sendMscError", "A speech start or stop that the service refused, with the engine's code."},
        {"ztutil.sendMscInitFailed", "The speech service could not start (library, login or session set-up); also sent again by startMscRecogenizer while the service stays unusable. lastError.text says why."},
        {"ztutil.liveEndpointReceived", "A POST to /live of the local server: data, the request's JSON object as params, and the socket to answer with sendHttpResponse."},
        // --- ztutil: slots ---
        {"ztutil.deleteHttpClient", "Discards the client of a finished request; the host calls it itself after onGetResponse."},
        {"ztutil.updateProcessFinished", "Notice of the installer started by updateNewApp; for the host's own use."},
        {"ztutil.processStated", "Notice that the installer started; for the host's own use."},
        {"ztutil.processError", "Notice that the installer failed; for the host's own use."},
        {"ztutil.sendHttpResponse", "Answers a waiting /live request with responseData as JSON (200); nothing is sent for a socket whose client has gone or a stopped server."},
        // --- ztutil: files and log ---
        {"ztutil.readString", "The whole text of a regular file (UTF-8), or \"\" when it is missing, unreadable, larger than files/readStringMaxBytes, or the path is empty."},
        {"ztutil.writeString", "Replaces the file's text atomically (folders made as needed); false on failure, for an empty path, or for a script object passed as text or path."},
        {"ztutil.saveImgByBytes", "Decodes Base64 picture data and stores it at path; false when it is not a picture or cannot be written."},
        {"ztutil.initLog", "Starts the log file at path (the host starts its own log.txt at start-up)."},
        {"ztutil.writeLog", "Appends a time-stamped line to the log file p, or to log.txt in the data folder without p; written in the background, always true."},
        // --- downloads ---
        {"ztutil.download", "Queues a download of url into savePath (default: the data folder) as saveName (default: the URL's file name); one transfer at a time, progress and speed by signal, the file replaced only once complete."},
        {"ztutil.cancelDownload", "Cancels the download of url, queued or running; nothing is kept or reported as failed."},
        {"ztutil.cancelAllDownload", "Empties the queue and cancels the running download."},
        // --- reload ---
        {"ztutil.restart", "Reloads ui.rcc (the data folder's copy first; with --qml-dir the folder, packed again) and loads the UI afresh in the same process; closeWindow is called first. A refused package keeps the running UI and reaches receiveZtError."},
        {"ztutil.restart2", "Starts a new copy of the program and quits this one."},
        {"ztutil.invokeRootOnZtError", "Calls the root's receiveZtError(error); refused from threads other than the GUI thread."},
        // --- HTTP client ---
        {"ztutil.httpGet", "Starts a GET request with the given header pairs and returns its id; the answer arrives as onGetResponse(id, body, status). Status 0 means no answer: lastError has the cause (refused, not a URL, timeout, too large)."},
        {"ztutil.httpPost", "As httpGet, with data as the request body."},
        {"ztutil.getMD5", "MD5 of the file's bytes as hex, or \"\" when it cannot be read."},
        {"ztutil.registerRcc", "Registers a resource package (checked against the content keys when configured); false when Qt refuses it."},
        {"ztutil.unregisterRcc", "Unregisters a package that registerRcc registered."},
        {"ztutil.getWritablePath", "The data folder, e.g. ~/.local/share/Kestrin/Rero."},
        {"ztutil.getHomePath", "The user's home folder."},
        {"ztutil.getAppRunPath", "The folder of the executable."},
        {"ztutil.listFiles", "The names in a folder (files and folders), or an empty list."},
        // --- system facts ---
        {"ztutil.machineUniqueId", "This machine's unique id as Qt reports it."},
        {"ztutil.prettyProductName", "The system's name and version, e.g. \"Debian GNU/Linux 12 (bookworm)\"."},
        {"ztutil.productType", "The system's product type, e.g. \"debian\"."},
        {"ztutil.productVersion", "The system's version, e.g. \"12\"."},
        {"ztutil.kernelVersion", "The kernel's version."},
        {"ztutil.kernelType", "The kernel's type, e.g. \"linux\"."},
        {"ztutil.currentCpuArchitecture", "The processor architecture the system runs on."},
        {"ztutil.buildCpuArchitecture", "The processor architecture the host was built for."},
        {"ztutil.buildAbi", "The host's build ABI."},
        {"ztutil.bootUniqueId", "The id of this boot of the system."},
        {"ztutil.cpuName", "The processor's model name."},
        {"ztutil.osBit", "\"64\" or \"32\"."},
        {"ztutil.displayCard", "The first graphics adapter's name; empty when there is none."},
        // --- processes ---
        {"ztutil.updateNewApp", "Runs an installer (signature-checked when content keys are configured) and quits when it starts."},
        {"ztutil.fileExists", "Whether a file or folder exists at path."},
        {"ztutil.unzip", "Unpacks a ZIP archive into dest (default: beside the archive), all or nothing, within the unzip/ limits; false on any failure, with a uiTip."},
        {"ztutil.decodeXXTea", "Decodes an XXTEA-protected file into dest with key; false when it cannot."},
        {"ztutil.rmDir", "Deletes a folder tree; false when it cannot, or for an empty path."},
        {"ztutil.deleteFile", "Deletes a file; false when it cannot, or for an empty path."},
        {"ztutil.getCurrPath", "The folder of the executable."},
        {"ztutil.startProcess", "Starts a program detached, with the given arguments."},
        // --- object storage ---
        {"ztutil.setOssKey", "Replaces the object store's credentials for this run."},
        {"ztutil.pushToOSS", "Uploads a file to the object store under fileNameMd5; isSave (default true) also reports its address through saveOSSAvatarUrl. False on failure."},
        {"ztutil.pullFromOSS", "Does nothing and returns false."},
        {"ztutil.sendCocosScreenshotToOSS", "Uploads a game screenshot under strFileName; false on failure."},
        {"ztutil.getFileNameByPath", "The file name part of a path."},
        // --- analytics ---
        {"ztutil.sensorsInit", "Starts the analytics client with its staging file, server and user; always true."},
        {"ztutil.sensorsTrack", "Records an event (eventData: a JSON object text) to the staging file and sends it in the background."},
        {"ztutil.sensorsTrackSync", "As sensorsTrack, and sends what is queued at once."},
        {"ztutil.sensorsLogin", "Records the user's login id for later events; always true."},
        {"ztutil.sensorsShutdown", "Ends the analytics client; unsent events stay in the staging file."},
        {"ztutil.sensorsAppInstall", "Records the app-install event."},
        // --- crash, notifier, apps, live server, probes ---
        {"ztutil.setBreakpadUserId", "The user id that crash alerts carry."},
        {"ztutil.sendFeishuText", "Posts a text to a chat-bot webhook; true when it was sent."},
        {"ztutil.openApp", "Opens a program or an address (with command as its arguments)."},
        {"ztutil.startLocalHttpServer", "Starts the local HTTP server with /live on port (0: any free port), stopping a running one first; true when it listens. A port outside 0-65535 is refused. On false, lastError says why (e.g. server.AddressInUseError)."},
        {"ztutil.stopLocalHttpServer", "Stops the local server; its port is free at once."},
        {"ztutil.requestCameraPermission", "Checks for a camera and reports the outcome through uiTip."},
        {"ztutil.checkCameraPermission", "1 when a camera is present, else 0."},
        {"ztutil.forceRequestCameraPermission", "As requestCameraPermission."},
        {"ztutil.requestMicrophonePermission", "Checks for a microphone and reports the outcome through uiTip."},
        {"ztutil.checkMicrophonePermission", "1 when a microphone can record, else 0."},
        {"ztutil.forceRequestMicrophonePermission", "As requestMicrophonePermission."},
        {"ztutil.triggerCrashTest", "Crashes the host on purpose, of the kind crashType (default 1), to try crash capture."},
        // --- diagnostics ---
        {"ztutil.getNetworkInfo", "A text describing the network interfaces and addresses."},
        {"ztutil.pingDetection", "Pings destIp count times in the background; the result arrives as receiveNetworkInfo(\"ping\", text). A count of 0 or less is refused and that notice carries the refusal."},
        {"ztutil.downloadDetection", "Measures download speed with a download of url; the outcome arrives through the download signals and notices."},
        {"ztutil.pushOssDetection", "Measures upload speed with an upload to ossFolder; the speed arrives as receiveNetworkInfo(\"push_oss\", text)."},
        {"ztutil.getLocalIP", "The machine's first IPv4 address other than 0.0.0.0 and 127.0.0.1."},
        {"ztutil.postDetection", "Checks the live service's ping endpoint with a POST (live/host); the outcome arrives as a notice."},
        {"ztutil.invokeRootOnNetWorkDetection", "Calls the root's receiveNetworkInfo(invokeType, error), from any thread."},
        {"ztutil.decodeFrom64", "Base64 to text."},
        {"ztutil.getEmotionCode", "The emoji list as JSON text."},
        // --- disks and window ---
        {"ztutil.getFreeSpace", "Free bytes of the volume that holds the path; -1 when the path does not exist."},
        {"ztutil.setWindowBorder", "Keeps a border on a full-screen window where the platform offers that (Windows); does nothing on Linux."},
        {"ztutil.getTotalSpace", "Size in bytes of the volume that holds the path; -1 when the path does not exist."},
        {"ztutil.getDiskNames", "The root of every drive Qt lists (\"/\" on Linux)."},
        // --- speech ---
        {"ztutil.startMscRecogenizer", "Starts the speech service (the host does so at start-up); a failure arrives as sendMscInitFailed, also again for a service that stays unusable."},
        {"ztutil.startMsc", "Starts listening, ending after vad_eos_time ms of silence; results arrive as sendMscResult."},
        {"ztutil.stopMsc", "Stops listening; the final result follows."},
        {"ztutil.liveCallback", "Kept for the scripts; the host never calls it."},
        {"ztutil.lastError", "The cause of the latest failure: {code, text, zh}. code is \"<area>.<reason>\" (download, http, server, speech, argument; network reasons are Qt's error names such as ContentNotFoundError or ConnectionRefusedError), text the English detail, zh a Chinese summary. Set before each failing notice or result; a success leaves it as it was."},
        // --- recorder ---
        {"MyAudioRecorder.durationChanged", "The length recorded so far, in ms."},
        {"MyAudioRecorder.clipFinished", "The clip in filePath is complete on disk (sent a moment after stop(); not for a cancelled clip, one that failed, or one that left no file). A record() made before it starts once it has come."},
        {"MyAudioRecorder.recorderError", "Why a recording could not start or failed (\"file name is empty\", \"system audio recorder can not be used! please check it \", a device error)."},
        {"MyAudioRecorder.authrizeMicphoneRet", "Declared for the scripts; never emitted."},
        {"MyAudioRecorder.onDurationChanged", "For the recorder back end; scripts need not call it."},
        {"MyAudioRecorder.onStatusChanged", "For the recorder back end; logs the status."},
        {"MyAudioRecorder.onError", "For the recorder back end; reports through recorderError."},
        {"MyAudioRecorder.record", "Starts recording into filename (folders made as needed); a failure arrives as recorderError."},
        {"MyAudioRecorder.stop", "Finishes the recording and makes the file readable."},
        {"MyAudioRecorder.cancelRecord", "Finishes the recording and deletes the file."},
        {"MyAudioRecorder.resetStatus", "Stops the recorder if one exists."},
        {"MyAudioRecorder.file", "In QML `MyAudioRecorder.file` is the property (the last recording's file name); the method of the same name cannot be called from QML, use getFilePath()."},
        {"MyAudioRecorder.property:file", "The file name given to the last record() that started; no change signal. Same as getFilePath()."},
        {"MyAudioRecorder.property:duration", "The length recorded so far in ms, with durationChanged. Same as getDuration()."},
        {"MyAudioRecorder.getFilePath", "The file name of the last recording started."},
        {"MyAudioRecorder.duration", "In QML `MyAudioRecorder.duration` is the property (ms recorded, with durationChanged); the method of the same name cannot be called from QML, use getDuration()."},
        {"MyAudioRecorder.getDuration", "The length recorded, in ms."},
        {"MyAudioRecorder.isCanUse", "Whether a recorder with an input device is available."},
        {"MyAudioRecorder.success", "Whether the last record() got as far as starting; it says nothing about the clip's content."},
        {"MyAudioRecorder.codec", "The chosen codec (\"aac\", ...), empty until configured."},
        {"MyAudioRecorder.container", "The chosen container (\"3gp\", ...), empty until configured."},
        {"MyAudioRecorder.sampleRate", "The chosen sample rate, 0 until configured."},
    };
    return table;
}

} // namespace

QString BridgeDescriptions::of(const QString &object, const QString &member)
{
    return texts().value(object + QLatin1Char('.') + member);
}

bool BridgeDescriptions::neverEmitted(const QString &object, const QString &member)
{
    return of(object, member).contains(QLatin1String("never emitted"));
}

} // namespace host
