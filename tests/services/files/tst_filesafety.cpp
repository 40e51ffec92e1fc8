#include "AsUnprivilegedUser.h"
#include "SmallVolume.h"

#include "services/files/FileServices.h"
#include "services/files/XxteaDecoder.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using files::FileServices;

namespace {

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    QVERIFY(file.flush());
}

QString pngDataUrl(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // Noise, so that the encoded picture is not a few hundred bytes.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7919 + y * 104729) & 255, (x * y) & 255, (x ^ y) & 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// What the file services do when the disk is full, when a folder takes no
// new files, and with paths that name more than the script meant.
class tst_FileSafety : public QObject
{
    Q_OBJECT

private slots:
    void fullDiskKeepsTheOldFile_data();
    void fullDiskKeepsTheOldFile();
    void writeStringInFolderWithoutNewFiles();
    void removalGuards_data();
    void removalGuards();
    void rmDirOfALinkRemovesTheLink();
    void failedDecodeLeavesNoStaleOutput();
};

void tst_FileSafety::fullDiskKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("kind");        // "text" or "picture"
    QTest::addColumn<int>("newBytes");        // text length (pictures: width)
    QTest::addColumn<qint64>("freeBytes");    // left free before the write; -1: half the new file

    QTest::newRow("13 bytes, no space") << "text" << 13 << qint64(0);
    QTest::newRow("2 MB, 64 KiB free") << "text" << 2 * 1000 * 1000 << qint64(64 * 1024);
    QTest::newRow("picture, no space") << "picture" << 400 << qint64(0);
    // Room for part of the encoded picture, not for all of it.
    QTest::newRow("picture, half the room it needs") << "picture" << 800 << qint64(-1);
}

// A write that does not fit fails with the system's cause; the old file
// keeps every byte and nothing is left beside it.
void tst_FileSafety::fullDiskKeepsTheOldFile()
{
    QFETCH(QString, kind);
    QFETCH(int, newBytes);
    QFETCH(qint64, freeBytes);
    SmallVolume volume(4 * 1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);

    const QString target = volume.filePath(kind == QLatin1String("text") ? "settings.json" : "avatar.png");
    const QByteArray old(3000, 'o');
    writeBytes(target, old);
    const QString content = kind == QLatin1String("text") ? QString(newBytes, QLatin1Char('n')) : pngDataUrl(newBytes, newBytes);
    if (freeBytes < 0) {
        QByteArray encoded;
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        const QImage image = QImage::fromData(QByteArray::fromBase64(content.mid(content.indexOf(',') + 1).toLatin1()));
        image.scaled(668, 377, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
        QVERIFY(encoded.size() > 64 * 1024);
        freeBytes = encoded.size() / 2 / 4096 * 4096;
    }
    QVERIFY(volume.fill(freeBytes));

    const platform::Status written = kind == QLatin1String("text") ? FileServices::writeString(content, target)
                                                                     : FileServices::saveImgByBytes(content, target);
    QVERIFY(!written.ok());
    QVERIFY2(written.errorText().contains(QStringLiteral("No space left on device")), qPrintable(written.errorText()));
    QVERIFY2(written.errorText().contains(target), qPrintable(written.errorText()));
    QCOMPARE(readBytes(target), old);
    QCOMPARE(namesIn(volume.path()), QStringList({".filler", QFileInfo(target).fileName()}));

    // With the space back the same write succeeds.
    volume.release();
    QVERIFY2(kind == QLatin1String("text") ? FileServices::writeString(content, target).ok()
                                           : FileServices::saveImgByBytes(content, target).ok(),
             "the write fails with space free");
    if (kind == QLatin1String("text"))
        QCOMPARE(readBytes(target).size(), newBytes);
    else
        QCOMPARE(QImage(target).size(), QSize(668, 377));
}

// A writable file in a folder that takes no new files is still written.
void tst_FileSafety::writeStringInFolderWithoutNewFiles()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("locked");
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/settings.json";
    writeBytes(target, "a longer old content");
    QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x6666)));
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x5555)));
    const auto unlock = qScopeGuard([&] { QFile::setPermissions(folder, QFileDevice::Permissions(0x7700)); });
    AsUnprivilegedUser user;
    {
        QFile probe(folder + "/probe");
        if (probe.open(QIODevice::WriteOnly))
            QSKIP("the folder still takes new files");
    }
    const platform::Status written = FileServices::writeString(QStringLiteral("new"), target);
    QVERIFY2(written.ok(), qPrintable(written.errorText()));
    QCOMPARE(readBytes(target), QByteArray("new"));
    QCOMPARE(namesIn(folder), QStringList{"settings.json"});
}

void tst_FileSafety::removalGuards_data()
{
    QTest::addColumn<QString>("path");        // relative to the fake home's parent; "<empty>" for ""
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty path") << "<empty>" << "empty path";
    QTest::newRow("home folder") << "home" << "home folder";
    QTest::newRow("home folder, trailing slash") << "home/" << "home folder";
    QTest::newRow("home folder by a detour") << "home/inner/.." << "home folder";
    QTest::newRow("folder holding home") << "." << "holds the home folder";
}

// Paths that would take the current folder or the home folder with them
// are refused with a logged reason, and nothing is deleted.
void tst_FileSafety::removalGuards()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString home = dir.filePath("home");
    QVERIFY(QDir().mkpath(home + "/inner"));
    writeBytes(home + "/inner/keep.txt", "keep");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    const QString oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(home));
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        QDir::setCurrent(oldCurrent);
    });

    const QString target = path == QLatin1String("<empty>") ? QString() : dir.path() + "/" + path;
    for (const bool folder : {true, false}) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(reason)));
        QVERIFY(!(folder ? FileServices::rmDir(target) : FileServices::deleteFile(target)));
        QCOMPARE(readBytes(home + "/inner/keep.txt"), QByteArray("keep"));
    }
    // A root is refused by the same rule, checked without trying it.
    const platform::Status root = FileServices::removalAllowed(QStringLiteral("/"));
    QVERIFY(!root.ok());
    QVERIFY2(root.errorText().contains(QStringLiteral("root")), qPrintable(root.errorText()));
    QVERIFY(!FileServices::removalAllowed(QStringLiteral("/tmp/..")).ok());
    QVERIFY(FileServices::removalAllowed(home + "/inner").ok());
}

// A link to a folder goes itself; the folder it points to keeps everything.
void tst_FileSafety::rmDirOfALinkRemovesTheLink()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("real/sub")));
    writeBytes(dir.filePath("real/sub/file.txt"), "kept");
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("link")));
    QVERIFY(FileServices::rmDir(dir.filePath("link")));
    QVERIFY(!QFileInfo(dir.filePath("link")).isSymLink());
    QVERIFY(!QFileInfo::exists(dir.filePath("link")));
    QCOMPARE(readBytes(dir.filePath("real/sub/file.txt")), QByteArray("kept"));
    // Written with a trailing slash, the link is still what is named.
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("link2")));
    QVERIFY(FileServices::rmDir(dir.filePath("link2/")));
    QVERIFY(!QFileInfo(dir.filePath("link2")).isSymLink());
    QCOMPARE(readBytes(dir.filePath("real/sub/file.txt")), QByteArray("kept"));
}

// An earlier output must not pass for a failed decode's.
void tst_FileSafety::failedDecodeLeavesNoStaleOutput()
{
    QTemporaryDir dir;
    const QString source = dir.filePath("lesson.bin");
    const QString dest = dir.filePath("lesson.js");
    writeBytes(source, QByteArray(64, 'x')); // not a protected file
    writeBytes(dest, "stale plain text");
    files::XxteaDecoder decoder;
    QSignalSpy tips(&decoder, &files::XxteaDecoder::uiTip);
    QVERIFY(!decoder.decodeFile(source, dest, QStringLiteral("0123456789abcdef")));
    QVERIFY(!QFileInfo::exists(dest));
    writeBytes(dest, "stale plain text");
    QVERIFY(!decoder.decodeFile(dir.filePath("missing.bin"), dest, QStringLiteral("0123456789abcdef")));
    QVERIFY(!QFileInfo::exists(dest));
    // Decoding onto itself, a failure keeps the source.
    QVERIFY(!decoder.decodeFile(source, source, QStringLiteral("0123456789abcdef")));
    QCOMPARE(readBytes(source), QByteArray(64, 'x'));
    QCOMPARE(tips.count(), 0);
}

QTEST_GUILESS_MAIN(tst_FileSafety)
#include "tst_filesafety.moc"
