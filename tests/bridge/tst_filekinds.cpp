// Every bridge operation that reads or writes a file named by a script, on
// every kind of thing a path can name. Each call must return its failure
// result instead of hanging on a FIFO, reading /dev/zero for ever or
// replacing a device; the call runs on a worker thread so that a hang shows
// as a failed row, not a stuck test.

#include "HostRunner.h"
#include "OssTestServer.h"
#include "XxteaProtect.h"
#include "bridge/ZTUtil.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");
// Sixteen bytes, the key size of XXTEA. The same key protects the sample files and is passed to
// the bridge to decode them.
const QByteArray kKey = QByteArrayLiteral("0123456789abcdef");

// Builds a ZIP archive with one entry, inside.txt, in memory. The bytes are complete only after
// zip.close(), which writes the archive's directory at the end.
QByteArray zipOf(const QByteArray &content)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QuaZip zip(&buffer);
    zip.open(QuaZip::mdCreate);
    QuaZipFile file(&zip);
    file.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("inside.txt")));
    file.write(content);
    file.close();
    zip.close();
    return bytes;
}

// Gives a small valid picture as a data URL, so that a failing saveImgByBytes row can be blamed on
// the target path and not on the picture.
QString pngDataUrl()
{
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

} // namespace

// Runs each operation against each kind of path. initTestCase() makes one object per special kind,
// named after the kind; pathOf() turns a row's kind into a path and run() performs the call under
// a time limit. Rows share the folder, so files that a row may change are written anew for it or
// carry the operation's name.
class tst_FileKinds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void operationOnKind_data();
    void operationOnKind();

private:
    // The path of a thing of the given kind; for "regular", a file holding
    // content.
    QString pathOf(const QString &kind, const QString &name, const QByteArray &content);
    QVariant run(const QString &operation, const QString &path);

    // Declared first and so destroyed last, after the server and the socket that were set up with
    // it.
    QTemporaryDir m_dir;
    std::unique_ptr<OssTestServer> m_server;
    std::unique_ptr<bridge::ZTUtil> m_bridge;
    QLocalServer m_socket;
    // Kept as a member because run() also needs it, to free a call that is stuck on the FIFO.
    QString m_fifo;
    // A valid protected file, the input of the decodeXXTea-dest rows, in which only the target
    // varies.
    QString m_source;
};

void tst_FileKinds::initTestCase()
{
    // The server comes first because its endpoint is known only once it runs. The variables are
    // set before the bridge is made, so they are in place whenever it reads them.
    m_server = std::make_unique<OssTestServer>(kKeyId, kSecret, QStringList{QStringLiteral("number-wise")});
    QVERIFY(m_server->start());
    qputenv("KESTRIN_OSS_KEYID", kKeyId.toUtf8());
    qputenv("KESTRIN_OSS_KEYSECRET", kSecret.toUtf8());
    qputenv("KESTRIN_OSS_ENDPOINT", m_server->endpoint().toUtf8());
    qputenv("KESTRIN_OSS_BUCKET", "number-wise");
    m_bridge = std::make_unique<bridge::ZTUtil>();

    m_fifo = m_dir.filePath(QStringLiteral("fifo"));
    // Nobody holds the other end, so a plain blocking open of this FIFO would wait for ever.
    QCOMPARE(::mkfifo(QFile::encodeName(m_fifo).constData(), 0600), 0);
    QVERIFY(m_socket.listen(m_dir.filePath(QStringLiteral("socket"))));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("folder"))));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("out"))));
    const QString unreadable = m_dir.filePath(QStringLiteral("unreadable"));
    HostRunner::writeFile(unreadable, "secret");
    // Done after the content is written, as a file without permissions could not be opened for
    // writing.
    QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
    m_source = m_dir.filePath(QStringLiteral("protected.bin"));
    HostRunner::writeFile(m_source, xxteaProtect("hello", kKey));
}

void tst_FileKinds::cleanupTestCase()
{
    m_bridge.reset();
    for (const char *name : {"KESTRIN_OSS_KEYID", "KESTRIN_OSS_KEYSECRET", "KESTRIN_OSS_ENDPOINT", "KESTRIN_OSS_BUCKET"})
        qunsetenv(name);
}

QString tst_FileKinds::pathOf(const QString &kind, const QString &name, const QByteArray &content)
{
    // Written again for each row, so that a row does not depend on what an earlier one left in the
    // file.
    if (kind == QLatin1String("regular") || kind == QLatin1String("empty")) {
        const QString path = m_dir.filePath(name);
        HostRunner::writeFile(path, kind == QLatin1String("empty") ? QByteArray() : content);
        return path;
    }
    if (kind == QLatin1String("dev-zero"))
        return QStringLiteral("/dev/zero");
    // The parent folder is part of what is missing. The name comes from the operation, so a file
    // made by one writing row does not exist for the next.
    if (kind == QLatin1String("missing"))
        return m_dir.filePath(QStringLiteral("missing/") + name);
    return m_dir.filePath(kind); // fifo, socket, folder, unreadable
}

QVariant tst_FileKinds::run(const QString &operation, const QString &path)
{
    bridge::ZTUtil *b = m_bridge.get();
    const QString out = m_dir.filePath(QStringLiteral("out/") + operation);
    // The calls are only stored here, and one of them runs later on the worker. They capture
    // locals by reference, so this function must not return before the worker has ended.
    const std::map<QString, std::function<QVariant()>> operations{
        {"readString", [&] { return QVariant(b->readString(path)); }},
        {"getMD5", [&] { return QVariant(b->getMD5(path)); }},
        {"decodeXXTea", [&] { return QVariant(b->decodeXXTea(path, out, QString::fromLatin1(kKey))); }},
        {"decodeXXTea-dest", [&] { return QVariant(b->decodeXXTea(m_source, path, QString::fromLatin1(kKey))); }},
        {"unzip", [&] { return QVariant(b->unzip(path, out)); }},
        {"unzip-dest", [&] { return QVariant(b->unzip(m_dir.filePath(QStringLiteral("good.zip")), path)); }},
        {"pushToOSS", [&] { return QVariant(b->pushToOSS(path, QStringLiteral("avatar/kind.png"))); }},
        {"sendCocosScreenshotToOSS", [&] { return QVariant(b->sendCocosScreenshotToOSS(path, QStringLiteral("shot/kind.png"))); }},
        {"registerRcc", [&] { return QVariant(b->registerRcc(path)); }},
        {"writeString", [&] { return QVariant(b->writeString(QStringLiteral("text"), path)); }},
        {"saveImgByBytes", [&] { return QVariant(b->saveImgByBytes(pngDataUrl(), path)); }},
    };
    const auto found = operations.find(operation);
    if (found == operations.end())
        return QVariant();
    QVariant result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = found->second();
        done.store(true, std::memory_order_release);
    });
    // Waits up to ten seconds while still handling this thread's events, so that objects living
    // here can go on working during the call.
    const bool returned = QTest::qWaitFor([&] { return done.load(std::memory_order_acquire); }, 10000);
    if (!returned) {
        // Release a call stuck on the FIFO (a reader and writer in one), so
        // that the test can report instead of hanging.
        const int fd = ::open(QFile::encodeName(m_fifo).constData(), O_RDWR | O_NONBLOCK);
        // On Linux a FIFO opened for reading and writing does not wait for a partner. The open
        // lets a blocked open finish, and the close gives a waiting reader its end of file.
        if (fd >= 0)
            ::close(fd);
    }
    // Needed in both cases: destroying a thread that was not joined ends the program, and the
    // worker still uses the locals above.
    worker.join();
    return returned ? result : QVariant(QStringLiteral("did not return"));
}

void tst_FileKinds::operationOnKind_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content"); // of the regular file
    QTest::addColumn<QVariant>("expected");

    // Made here because this function runs before the rows do; the unzip-dest rows use it as their
    // source.
    HostRunner::writeFile(m_dir.filePath(QStringLiteral("good.zip")), zipOf("unpacked"));
    const QVariant no(false);
    const QVariant yes(true);
    // Braces matter here: with round brackets this line would declare a function.
    const QVariant none{QString()};
    const QStringList special{"fifo", "dev-zero", "folder", "socket", "missing", "unreadable"};
    // Adds eight rows for one reading operation: a regular file, an empty one and the six special
    // kinds, which share one failure result.
    const auto add = [&](const char *operation, const QByteArray &content, const QVariant &regular,
                         const QVariant &empty, const QVariant &failure) {
        QTest::addRow("%s-regular", operation) << operation << "regular" << content << regular;
        QTest::addRow("%s-empty", operation) << operation << "empty" << content << empty;
        for (const QString &kind : special)
            QTest::addRow("%s-%s", operation, qPrintable(kind)) << operation << kind << content << failure;
    };
    // Reading operations: the path is the source.
    add("readString", "hello", QVariant(QStringLiteral("hello")), none, none);
    // An empty file has a valid digest, that of zero bytes, whereas a file that cannot be read
    // gives an empty string.
    add("getMD5", "hello", QVariant(QStringLiteral("5d41402abc4b2a76b9719d911017c592")),
        QVariant(QStringLiteral("d41d8cd98f00b204e9800998ecf8427e")), none);
    // Empty input is a failure for decoding and for unzipping, while the two uploads below accept
    // an empty file.
    add("decodeXXTea", xxteaProtect("hello", kKey), yes, no, no);
    add("unzip", zipOf("unpacked"), yes, no, no);
    add("pushToOSS", "avatar bytes", yes, yes, no);
    add("sendCocosScreenshotToOSS", "shot bytes", yes, yes, no);
    add("registerRcc", "not a resource package", no, no, no);

    // Writing operations: the path is the target; a missing one is made.
    const QStringList unwritable{"fifo", "dev-zero", "folder", "socket"};
    // Adds six rows for one writing operation. fileIsTarget says whether the path should name a
    // file. For writeString it is true, so "regular" succeeds and "folder" fails; for unzip-dest
    // it is false and those two swap. The other three unwritable kinds fail either way.
    const auto addWrite = [&](const char *operation, bool fileIsTarget) {
        QTest::addRow("%s-regular", operation) << operation << "regular" << QByteArray("old")
                                               << QVariant(fileIsTarget);
        QTest::addRow("%s-missing", operation) << operation << "missing" << QByteArray() << yes;
        for (const QString &kind : unwritable)
            QTest::addRow("%s-%s", operation, qPrintable(kind)) << operation << kind << QByteArray()
                                                                << QVariant(!fileIsTarget && kind == QLatin1String("folder"));
    };
    addWrite("writeString", true);
    addWrite("saveImgByBytes", true);
    addWrite("decodeXXTea-dest", true);
    addWrite("unzip-dest", false); // the target is a folder here
}

void tst_FileKinds::operationOnKind()
{
    QFETCH(QString, operation);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QVariant, expected);
    // Permissions do not stop root, so the expected failure could not occur.
    if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
        QSKIP("root reads every file");

    // saveImgByBytes picks the format from the extension.
    const QString path = pathOf(kind, operation + QStringLiteral(".png"), content);
    const QVariant result = run(operation, path);
    QCOMPARE(result, expected);
    // Still the device: a write must never have replaced it.
    struct stat info;
    // Checked after every kind, and of most use when the tests run as root, who is able to replace
    // a device node.
    QVERIFY(::stat("/dev/zero", &info) == 0 && S_ISCHR(info.st_mode));
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    tst_FileKinds test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_filekinds.moc"
