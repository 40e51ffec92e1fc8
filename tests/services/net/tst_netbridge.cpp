/*
 * Exercises the network functions of ztutil from QML cases that run inside a separate host
 * process. Each test puts its addresses and ports into a case, starts the host and then looks at
 * the outcome from both sides: the events and output the host produced, and the requests a server
 * in the test received. Cases that end themselves call root.done, and the test waits for the exit.
 * The two live endpoint cases keep running, so the test waits for a named report before it
 * connects and terminates the host at the end.
 */
#include "HostRunner.h"
#include "LocalHttpServer.h"
#include "RawClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

// The network services as the course UI reaches them: through ztutil in the
// real host, with a case that drives it as a UI would.
class tst_NetBridge : public QObject
{
    Q_OBJECT

private slots:
    void downloads();
    void scriptHttpClient();
    void liveEndpoint();
    void chromiumPostsToLive();

private:
    static quint16 freePort();
    static QByteArray fill(QByteArray qml, const QHash<QByteArray, QByteArray> &values);
};

// Binding to port 0 makes the system pick an unused port. The probe closes when the function
// returns, which leaves the number free for the host to listen on.
quint16 tst_NetBridge::freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// Replaces every occurrence of each key in its own copy of the template, so "BASE/get" becomes the
// server's address followed by /get. A QHash has no fixed order, so no value may contain another
// key, and a key must not turn up elsewhere in the QML text.
QByteArray tst_NetBridge::fill(QByteArray qml, const QHash<QByteArray, QByteArray> &values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        qml.replace(it.key(), it.value());
    return qml;
}

void tst_NetBridge::downloads()
{
    LocalHttpServer server;
    const QByteArray pack(512 * 1024, 'p');
    server.route("/pack.zip", 200, pack);
    server.route("/last.txt", 200, "last");
    server.route("/missing.zip", 404, "<h1>404</h1>");
    // A redirect whose target has no route here. Following it would show up as a request for
    // /elsewhere, which the last check of this test counts.
    LocalHttpServer::Route moved;
    moved.status = 302;
    moved.reason = "Found";
    moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
    server.route("/moved", moved);

    HostRunner host;
    host.installTestUi();
    const QString dir = host.home() + "/downloads";
    // The target exists before the 404 arrives, so the test can tell whether a failed transfer
    // leaves an earlier file untouched.
    HostRunner::writeFile(dir + "/missing.zip", "good old archive");
    // Five downloads are queued but the case ends at the fourth onDownloadFinished: "BASE/folder/"
    // with an empty name gives the directory itself as target, which cannot be opened and so never
    // finishes. Without a directory argument the file goes to the host's data folder, and without
    // a name it takes the last part of the address, pack.zip.
    host.setCase(fill(R"(
import QtQuick 2.15
Item {
    property var root
    property int progress: 0
    property int speeds: 0
    property int transfers: 0
    property var failures: []
    Connections {
        target: ztutil
        function onDownloadProgressChanged(received, total) { progress++ }
        function onCurrDownloadSpeed(speed, unit) { speeds++ }
        function onDownloadFailed(reason) { failures.push(reason) }
        function onDownloadFinished() {
            if (++transfers === 4) {
                root.report("summary", { "progress": progress, "speeds": speeds, "failures": failures })
                root.done(0)
            }
        }
    }
    Component.onCompleted: {
        ztutil.download("BASE/pack.zip")
        ztutil.download("BASE/missing.zip", "missing.zip", "DIR")
        ztutil.download("BASE/moved", "moved.bin", "DIR")
        ztutil.download("BASE/folder/", "", "DIR")
        ztutil.download("BASE/last.txt", "last.txt")
    }
}
)", {{"BASE", server.url("").toString().toUtf8()}, {"DIR", dir.toUtf8()}}));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);

    const QJsonObject summary = host.lastReport("summary").toObject();
    QVERIFY2(!summary.isEmpty(), host.standardError().constData());
    // Only the target that could not be opened reaches onDownloadFailed. The 404 is not among
    // these failures; it shows up as a receiveZtError event below.
    QCOMPARE(summary.value("failures").toArray(), QJsonArray({dir + "/ download failed"}));
    // How many progress signals a body causes depends on the pieces it arrives in, so only a lower
    // bound is fixed. The speed signals must match that number exactly, one for each progress
    // signal.
    QVERIFY(summary.value("progress").toInt() >= 4);
    QCOMPARE(summary.value("speeds").toInt(), summary.value("progress").toInt());

    QStringList errors;
    for (const QJsonObject &event : host.events("receiveZtError"))
        errors << event.value("data").toString();
    // The errors come in queue order, missing.zip as the second download and the directory as the
    // fourth. The redirect is not listed here, since it is reported on standard error only.
    QVERIFY2(errors == QStringList({dir + "/missing.zip download failed", dir + "/ open failed"}), qPrintable(errors.join("\n")));

    QStringList finished;
    int speedNotices = 0;
    for (const QJsonObject &event : host.events("receiveNetworkInfo")) {
        const QJsonObject data = event.value("data").toObject();
        if (data.value("type") == "download_finished")
            finished << data.value("text").toString();
        else if (data.value("type") == "download_speed")
            ++speedNotices;
    }
    const QString data = host.dataFolder();
    // Finished means the transfer ended, not that it succeeded: the 404 and the redirect are both
    // listed, while the unopened directory is absent. The order is that of the download calls.
    QCOMPARE(finished, QStringList({data + "/pack.zip", dir + "/missing.zip", dir + "/moved.bin", data + "/last.txt"}));
    QCOMPARE(speedNotices, summary.value("speeds").toInt());

    QCOMPARE(HostRunner::readFile(data + "/pack.zip"), pack);
    QCOMPARE(HostRunner::readFile(data + "/last.txt"), QByteArray("last"));
    QCOMPARE(HostRunner::readFile(dir + "/missing.zip"), QByteArray("good old archive"));
    // The redirect's body must not be left behind as a file. Listing hidden files as well also
    // catches a partial file stored under a dot name.
    QVERIFY(!QFile::exists(dir + "/moved.bin"));
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"missing.zip"});

    const QByteArray out = host.standardOutput();
    QVERIFY2(out.contains("Downloading " + server.url("/pack.zip").toEncoded() + "...\n"), out.constData());
    // Only pack.zip and last.txt succeed. The total of five in the closing line also counts the
    // download that could not be opened.
    QCOMPARE(out.count("Succeeded.\n"), 2);
    QVERIFY2(out.contains("2/5 files downloaded successfully\n"), out.constData());
    const QByteArray err = host.standardError();
    QVERIFY(err.contains("Request: " + server.url("/moved").toEncoded() + " was redirected with code: 302\n"));
    QVERIFY(err.contains("Redirected to: " + server.url("/elsewhere").toEncoded() + "\n"));
    QVERIFY(err.contains("download file:" + server.url("/pack.zip").toEncoded()));
    QCOMPARE(server.requestCount("/elsewhere"), 0);
}

void tst_NetBridge::scriptHttpClient()
{
    LocalHttpServer server;
    server.route("/get", 200, "got it");
    // The length is given because the constructor would otherwise stop at the zero byte and serve
    // only "made". With 11 bytes (4 + 1 + 6) the server really sends the part after it.
    server.route("/post", 201, QByteArray("made\0hidden", 11));
    LocalHttpServer::Route slow;
    // Long enough for the request to be still waiting when the case deletes its client.
    slow.delayMs = 500;
    slow.body = "too late";
    server.route("/slow", slow);

    HostRunner host;
    host.installTestUi();
    // Headers are passed as "name|value", and "X-Alone" has no bar on purpose. The slow request is
    // deleted right after it is made, as is the id 12345, which was never handed out. The timer's
    // 1500 ms outlast the 500 ms delay, so a response to the deleted request would still be
    // noticed before the case ends.
    host.setCase(fill(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        var ids = []
        ids.push(ztutil.httpGet("BASE/get", ["X-Lesson|7", "X-Alone"]))
        ids.push(ztutil.httpPost("BASE/post", ["Content-Type|application/json"], "{\"a\":1}"))
        var dropped = ztutil.httpGet("BASE/slow", [], "ignored.example")
        ids.push(dropped)
        ztutil.deleteHttpClient(dropped)
        ztutil.deleteHttpClient(12345)
        root.report("ids", ids)
        finish.start()
    }
    Timer { id: finish; interval: 1500; onTriggered: root.done(0) }
}
)", {{"BASE", server.url("").toString().toUtf8()}}));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    // GET and POST draw their ids from one sequence that starts at 0.
    QCOMPARE(host.lastReport("ids").toArray(), QJsonArray({0, 1, 2}));

    QList<QJsonObject> responses;
    for (const QJsonObject &event : host.events("onGetResponse"))
        responses << event.value("data").toObject();
    // Three requests were made, but the deleted one must not produce a response.
    QCOMPARE(responses.size(), 2);
    // Responses are reported as they complete, so sorting by id gives the checks below fixed
    // positions.
    std::sort(responses.begin(), responses.end(),
              [](const QJsonObject &a, const QJsonObject &b) { return a.value("id").toInt() < b.value("id").toInt(); });
    QCOMPARE(responses.at(0), QJsonObject({{"id", 0}, {"body", "got it"}, {"status", 200}}));
    // The reported body ends at the zero byte: 11 bytes were served and 4 arrive in the script.
    QCOMPARE(responses.at(1), QJsonObject({{"id", 1}, {"body", "made"}, {"status", 201}}));

    // The requests run in parallel, so they may arrive in either order.
    QCOMPARE(server.requestCount("/get"), 1);
    QCOMPARE(server.requestCount("/post"), 1);
    for (const LocalHttpServer::Request &request : server.requests()) {
        if (request.path == "/get") {
            QCOMPARE(request.header("X-Lesson"), QByteArray("7"));
            // An entry without a bar is left out of the request altogether.
            QVERIFY(!request.head.contains("X-Alone"));
        } else if (request.path == "/post") {
            QCOMPARE(request.body, QByteArray("{\"a\":1}"));
        }
    }
}

void tst_NetBridge::liveEndpoint()
{
    LocalHttpServer hook;
    hook.route("/hook", 200, "{}");
    // The port is chosen before the host starts because it has to be written into the case's text.
    const quint16 port = freePort();
    HostRunner host;
    host.installTestUi();
    // The first question, "hold", is left unanswered and its socket kept. The next question is
    // answered at once, and then the kept socket gets its reply. This shows that a reply belongs
    // to the socket it is given, not to the latest request.
    host.setCase(fill(R"(
import QtQuick 2.15
Item {
    property var root
    Connections {
        target: ztutil
        function onLiveEndpointReceived(data, params, socket) {
            root.report("live", params)
            if (params.question === "hold") {
                held = socket
                return
            }
            data.answer = params.question + "!"
            ztutil.sendHttpResponse(socket, data)
            if (held) {
                ztutil.sendHttpResponse(held, { "status": "success", "answer": "held" })
                held = null
            }
        }
    }
    property var held: null
    Component.onCompleted: {
        ztutil.liveCallback = function(x) { return x * 2 }
        var kept = ztutil.liveCallback
        root.report("callback", typeof kept === "function" && kept(21) === 42)
        root.report("notifier", ztutil.sendFeishuText("HOOK", "直播已开始"))
        root.report("started", ztutil.startLocalHttpServer(PORT))
        root.report("restarted", ztutil.startLocalHttpServer(PORT))
    }
}
)", {{"PORT", QByteArray::number(port)}, {"HOOK", hook.url("/hook?token=abc").toString().toUtf8()}}));
    QVERIFY(host.start());
    // "restarted" is the last report of the case, so the earlier ones have been written once it is
    // seen.
    QVERIFY2(host.waitForEvent("restarted"), host.standardError().constData());
    QCOMPARE(host.lastReport("callback").toBool(), true);
    QCOMPARE(host.lastReport("notifier").toBool(), true);
    // The escapes are the UTF-8 bytes of the Chinese text in the case. Comparing the whole body
    // also fixes its compact form and the sorted order of the keys.
    QCOMPARE(hook.requests().at(0).body, QByteArray("{\"content\":{\"text\":\"\xe7\x9b\xb4\xe6\x92\xad\xe5\xb7\xb2\xe5\xbc\x80\xe5\xa7\x8b\"},\"msg_type\":\"text\"}"));
    QCOMPARE(host.lastReport("started").toBool(), true);
    // Starting the server again on the port it already uses must also count as success.
    QCOMPARE(host.lastReport("restarted").toBool(), true);

    // Two waiting connections, answered crosswise by the UI.
    RawClient first(port);
    first.send("POST /live HTTP/1.1\r\nContent-Length: 19\r\n\r\n{\"question\":\"hold\"}");
    // The first question must have reached the UI before the second is sent. If "why" came first,
    // nothing would be held yet, and the "hold" connection would wait for an answer that never
    // comes.
    QTRY_COMPARE(host.events("live").size(), 1);
    RawClient second(port);
    second.send("POST /live HTTP/1.1\r\nContent-Length: 18\r\n\r\n{\"question\":\"why\"}");
    QTRY_COMPARE(second.responses().size(), 1);
    QTRY_COMPARE(first.responses().size(), 1);
    // The case sets only the answer, so the status was already in the data object handed to it.
    QCOMPARE(QJsonDocument::fromJson(second.responses().at(0).body).object(),
             QJsonObject({{"status", "success"}, {"answer", "why!"}}));
    QCOMPARE(QJsonDocument::fromJson(first.responses().at(0).body).object(),
             QJsonObject({{"status", "success"}, {"answer", "held"}}));
    QCOMPARE(second.responses().at(0).statusLine, QByteArray("HTTP/1.1 200 OK"));

    RawClient other(port);
    // Two requests in one write on one connection. The GET has no body, so the POST starts right
    // after its blank line. The replies must come in the same order, and the 405 must not close
    // the connection.
    other.send("GET /live HTTP/1.1\r\n\r\nPOST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(other.responses().size(), 2);
    QCOMPARE(other.responses().at(0).statusLine, QByteArray("HTTP/1.1 405 Method Not Allowed"));
    QCOMPARE(other.responses().at(1).statusLine, QByteArray("HTTP/1.1 200 200"));
    // The report reaches standard error in the next batch, up to 20 ms after
    // the answer has gone out.
    QTRY_COMPARE(host.events("live").size(), 2);
    // The notifier's address carries a token in its query, which must stay out of the host's log
    // even though the address was used.
    QVERIFY(!host.standardError().contains("token=abc"));
    // This case never calls root.done, so the host runs until it is told to stop.
    host.terminate();
    QVERIFY(host.waitForExit());
}

// A real browser: a page on another local origin posts JSON to /live as a
// simple request (no preflight) and reads the UI's answer.
void tst_NetBridge::chromiumPostsToLive()
{
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
        QSKIP("chromium is not installed");
    const quint16 port = freePort();
    HostRunner host;
    host.installTestUi();
    host.setCase(fill(R"(
import QtQuick 2.15
Item {
    property var root
    Connections {
        target: ztutil
        function onLiveEndpointReceived(data, params, socket) {
            root.report("live", params)
            data.answer = "你好, " + params.from
            ztutil.sendHttpResponse(socket, data)
        }
    }
    Component.onCompleted: root.report("started", ztutil.startLocalHttpServer(PORT))
}
)", {{"PORT", QByteArray::number(port)}}));
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent("started"), host.standardError().constData());
    QCOMPARE(host.lastReport("started").toBool(), true);

    // The page comes from a different port than the endpoint, which makes it another origin. The
    // browser gives the answer to the script only if the host's reply permits that.
    LocalHttpServer pages;
    LocalHttpServer::Route page;
    page.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/html; charset=utf-8")));
    // The script posts the outcome back to its own server as status, space and body. A refused or
    // failed fetch lands in the catch and is posted as "error ...", so the test sees the reason
    // instead of running into the timeout.
    page.body = fill(R"(<!doctype html><html><body><script>
fetch("http://127.0.0.1:PORT/live", { method: "POST", headers: { "Content-Type": "text/plain" },
                                      body: JSON.stringify({ from: "chromium" }) })
    .then(function (r) { return r.text().then(function (t) { return r.status + " " + t }) })
    .then(function (t) { return fetch("/result", { method: "POST", body: t }) })
    .catch(function (e) { return fetch("/result", { method: "POST", body: "error " + e }) })
</script></body></html>)", {{"PORT", QByteArray::number(port)}});
    pages.route("/page", page);
    pages.route("/result", 200, "thanks");

    // An empty profile keeps the run independent of the user's own browser data. It is declared
    // before the process and therefore removed after it.
    QTemporaryDir profile;
    QProcess browser;
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.setStandardErrorFile(QProcess::nullDevice());
    // The sandbox often cannot start as root or in a container, and /dev/shm is often small there,
    // hence these two switches.
    browser.start(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                             "--no-first-run", "--user-data-dir=" + profile.path(),
                             pages.url("/page").toString()});
    QVERIFY(browser.waitForStarted());
    // The wait keeps the event loop running, and the limit is generous because a cold browser
    // start can be slow.
    QTRY_VERIFY_WITH_TIMEOUT(pages.requestCount("/result") == 1, 60000);
    // The headless browser stays open after the page is done, so it is killed and waited for
    // before its profile directory is deleted.
    browser.kill();
    browser.waitForFinished();

    QByteArray result;
    for (const LocalHttpServer::Request &request : pages.requests()) {
        if (request.path == "/result")
            result = request.body;
    }
    QVERIFY2(result.startsWith("200 "), result.constData());
    // Skips "200 ", four characters, to leave the JSON body.
    QCOMPARE(QJsonDocument::fromJson(result.mid(4)).object(),
             QJsonObject({{"status", "success"}, {"answer", QStringLiteral("你好, chromium")}}));
    // Reports travel on the host's batched standard error.
    QVERIFY(host.waitForEvent("live"));
    QCOMPARE(host.lastReport("live").toObject(), QJsonObject({{"from", "chromium"}}));
    host.terminate();
    QVERIFY(host.waitForExit());
}

QTEST_GUILESS_MAIN(tst_NetBridge)
#include "tst_netbridge.moc"
