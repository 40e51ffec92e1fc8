/*
 * Runs FileServices on real files below one temporary folder: text, pictures, digests, listings
 * and removal first, then unpacking of ZIP archives. Inputs are built by the helpers at the top,
 * with QuaZip or the zip command, and results are mostly read back with readBytes and treeOf, so
 * that a fault in FileServices cannot hide itself. The unzip tests check the returned value and
 * the state of the destination: after a refused or failed archive it must hold what it held
 * before. The temporary folder is shared by the whole run, so tests use different names in it, and
 * tests that run once per data row clear or overwrite what the row before left.
 */
#include "services/files/FileServices.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include <sys/stat.h>
#include <unistd.h>

using files::FileServices;

namespace {

// Gives an empty array for a missing file as well as for an empty one, so comparing with non-empty
// content also proves that the file exists.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY returns only from the function it stands in: a failure here is recorded, but the calling
// test goes on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// One entry of a test archive: its name, content and, when not 0, the Unix
// mode stored with it.
struct Entry
{
    QString name;
    QByteArray content;
    // With 0 the external attributes stay as QuaZipNewInfo set them, which gives an entry without
    // a stored Unix mode.
    quint32 mode = 0;
};

void makeZipWithModes(const QString &path, const QList<Entry> &entries)
{
    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdCreate));
    for (const Entry &entry : entries) {
        QuaZipNewInfo info(entry.name);
        // The Unix mode sits in the upper 16 bits of the external attributes. For 0755 the value
        // is 0100755, or 0x81ED, which becomes 0x81ED0000 after the shift.
        if (entry.mode)
            info.externalAttr = (entry.mode | 0100000u) << 16; // a regular file with that mode
        QuaZipFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, info));
        file.write(entry.content);
        // A QuaZip archive has one entry open at a time, so each is closed before the next begins.
        file.close();
    }
    // Closing writes the central directory; until then the file cannot be opened as an archive.
    zip.close();
}

// Names below root, sorted, with the content of each file ("/" for folders).
QMap<QString, QByteArray> treeOf(const QString &root)
{
    // The map sorts by name, so two trees compare equal whatever order the file system lists them
    // in.
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(root).relativeFilePath(path);
        // isDir() follows links, so a link to a folder is entered as "/" too, but without
        // FollowSymlinks the iterator does not go into it.
        tree.insert(name, it.fileInfo().isDir() ? QByteArray("/") : readBytes(path));
    }
    return tree;
}

// Writes a ZIP archive holding name -> content entries, names as given.
void makeZip(const QString &path, const QList<QPair<QString, QByteArray>> &entries)
{
    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdCreate));
    // The order of the list is the order in the archive. unzipAllOrNothing depends on this: its
    // faulty entry has to come after two good ones.
    for (const auto &entry : entries) {
        QuaZipFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.first)));
        file.write(entry.second);
        file.close();
    }
    zip.close();
}

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot with a partner ending in
// _data once for each row the partner adds.
class tst_FileServices : public QObject
{
    Q_OBJECT

private slots:
    void textRoundTrip_data();
    void textRoundTrip();
    void readMissingOrEmpty();
    void writeIntoUncreatableFolder();
    void saveImage();
    void md5_data();
    void md5();
    void listing();
    void removal();
    void emotionCode();
    void base64Text();
    void unzipExtracts();
    void unzipRefuses_data();
    void unzipRefuses();
    void unzipRefusesEscapingLink();
    void unzipDamagedArchive();
    void unzipMissingArchive();
    void unzipRefusesOverLimit_data();
    void unzipRefusesOverLimit();
    void unzipAllOrNothing_data();
    void unzipAllOrNothing();
    void unzipIntoNewFolder();
    void unzipThroughLinkedFolder();
    void unzipKeepsPermissions();
    void readStringLimit();

private:
    // Deleted with everything in it when the test object goes, so the tests do not clean up after
    // themselves.
    QTemporaryDir m_dir;
};

void tst_FileServices::textRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("line-break") << QStringLiteral("a\nb");
    QTest::newRow("chinese") << QStringLiteral("将要解压的文件不存在!");
    // A character beyond U+FFFF takes two QChars in memory and four bytes in UTF-8, so a
    // conversion working on single QChars would break it.
    QTest::newRow("emoji") << QString::fromUcs4(U"\U0001F601 ok");
}

void tst_FileServices::textRoundTrip()
{
    QFETCH(QString, text);
    // The folders do not exist before the first row, so writeString has to create them. Later rows
    // overwrite the same file; the last writes 7 bytes over more than 30, which would show a tail
    // left from the old text.
    const QString path = m_dir.filePath(QStringLiteral("new/folder/text.txt"));
    QVERIFY(FileServices::writeString(text, path));
    QCOMPARE(readBytes(path), text.toUtf8()); // UTF-8, no byte-order mark
    QCOMPARE(FileServices::readString(path), text);
}

void tst_FileServices::readMissingOrEmpty()
{
    // QString compares a null and an empty string as equal, so this test does not tell the two
    // apart: a caller gets no text in either case.
    QCOMPARE(FileServices::readString(m_dir.filePath(QStringLiteral("missing.txt"))), QString());
    const QString empty = m_dir.filePath(QStringLiteral("empty.txt"));
    writeBytes(empty, QByteArray());
    QCOMPARE(FileServices::readString(empty), QString());
}

void tst_FileServices::writeIntoUncreatableFolder()
{
    // A regular file where a folder is needed makes mkpath fail for root as well, which a folder
    // without write permission would not.
    const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
    writeBytes(blocker, "x");
    const platform::Status underFile =
        FileServices::writeString(QStringLiteral("y"), blocker + QStringLiteral("/sub/file.txt"));
    QVERIFY(!underFile);
    QVERIFY2(underFile.errorText().contains(QStringLiteral("cannot create the folder ") + blocker),
             qPrintable(underFile.errorText()));
    // A folder in the way of the file itself: not written, and reported.
    const platform::Status onFolder = FileServices::writeString(QStringLiteral("y"), m_dir.path());
    QVERIFY(!onFolder);
    QCOMPARE(onFolder.errorText(), m_dir.path() + QStringLiteral(" is a folder"));
    // The failed attempt must not have replaced the blocking file with a folder.
    QCOMPARE(readBytes(blocker), QByteArray("x"));
}

void tst_FileServices::saveImage()
{
    // The source is square on purpose: the expected 668 x 377 shows that the picture is stretched
    // to a fixed size without keeping its proportions.
    QImage source(100, 100, QImage::Format_RGB32);
    source.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(source.save(&buffer, "PNG"));
    const QString dataUrl = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());

    const QString target = m_dir.filePath(QStringLiteral("pics/shot.jpg"));
    QVERIFY(FileServices::saveImgByBytes(dataUrl, target));
    const QImage saved(target);
    QCOMPARE(saved.size(), QSize(668, 377));
    // PNG data went in, so the stored format follows the suffix of the target and not the type
    // named in the data URL.
    QCOMPARE(QImageReader(target).format(), QByteArray("jpeg"));

    const QString bare = m_dir.filePath(QStringLiteral("pics/bare.png"));
    // The same Base64 without the "data:image/png;base64," head is refused, and no empty file may
    // be left behind.
    QVERIFY(!FileServices::saveImgByBytes(QString::fromLatin1(png.toBase64()), bare));
    QVERIFY(!QFileInfo::exists(bare));
}

void tst_FileServices::md5_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("abc") << QByteArray("abc") << QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    // The length is given because the content holds a NUL: without it QByteArray would stop after
    // "a\r\nb", 4 bytes instead of 6. The carriage return would be lost if the file were read in
    // text mode, and the digest would differ.
    QTest::newRow("binary-crlf") << QByteArray("a\r\nb\0c", 6)
                                 << QString::fromLatin1(QCryptographicHash::hash(QByteArray("a\r\nb\0c", 6),
                                                                                 QCryptographicHash::Md5)
                                                            .toHex());
}

void tst_FileServices::md5()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);
    const QString path = m_dir.filePath(QStringLiteral("hash.bin"));
    writeBytes(path, content);
    QCOMPARE(FileServices::getMD5(path), digest);
    // A missing file gives an empty string, whereas an empty file has a digest of its own, as the
    // first row shows.
    QCOMPARE(FileServices::getMD5(m_dir.filePath(QStringLiteral("no-such-file"))), QString());
}

void tst_FileServices::listing()
{
    const QString folder = m_dir.filePath(QStringLiteral("listing"));
    writeBytes(folder + QStringLiteral("/B.txt"), "b");
    writeBytes(folder + QStringLiteral("/a.txt"), "a");
    writeBytes(folder + QStringLiteral("/.hidden"), "h");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/c")));
    // Sorted without regard to case: by character code "B.txt" would come before "a.txt". The
    // folder is listed among the files, and the hidden file is left out.
    QCOMPARE(FileServices::listFiles(folder), (QStringList{"a.txt", "B.txt", "c"}));
    QCOMPARE(FileServices::listFiles(folder + QStringLiteral("/missing")), QStringList());
    // Despite its name, fileExists answers true for a folder as well.
    QVERIFY(FileServices::fileExists(folder + QStringLiteral("/c")));
    QVERIFY(FileServices::fileExists(folder + QStringLiteral("/a.txt")));
    QVERIFY(!FileServices::fileExists(folder + QStringLiteral("/d")));
    QCOMPARE(FileServices::getFileNameByPath(folder + QStringLiteral("/a.txt")), QStringLiteral("a.txt"));
}

void tst_FileServices::removal()
{
    const QString tree = m_dir.filePath(QStringLiteral("tree"));
    writeBytes(tree + QStringLiteral("/x/y/z.txt"), "z");
    QVERIFY(FileServices::rmDir(tree));
    QVERIFY(!QFileInfo::exists(tree));
    QVERIFY(FileServices::rmDir(tree)); // already gone counts as removed

    const QString file = m_dir.filePath(QStringLiteral("single.txt"));
    writeBytes(file, "1");
    QVERIFY(FileServices::deleteFile(file));
    // Unlike rmDir, deleteFile reports failure when there is nothing left to delete.
    QVERIFY(!FileServices::deleteFile(file));
}

void tst_FileServices::emotionCode()
{
    const QString json = FileServices::getEmotionCode();
    QVERIFY(!json.contains(QLatin1Char(' ')) && !json.contains(QLatin1Char('\n')));
    QVERIFY(!json.contains(QLatin1String("\\u")));
    const QJsonArray list = QJsonDocument::fromJson(json.toUtf8()).object().value("emoList").toArray();
    // U+1F601 to U+1F64F is 0x4E + 1 = 79 code points, so the count and both ends together fit one
    // run without gaps. The entries between are not compared one by one.
    QCOMPARE(list.size(), 79);
    QCOMPARE(list.first().toString(), QString::fromUcs4(U"\U0001F601"));
    QCOMPARE(list.last().toString(), QString::fromUcs4(U"\U0001F64F"));
}

void tst_FileServices::base64Text()
{
    // Eight Base64 characters make 6 bytes, here two Chinese characters of three UTF-8 bytes each.
    QCOMPARE(FileServices::decodeFrom64(QByteArray("5L2g5aW9")), QStringLiteral("你好"));
    // Not Base64 at all: decodes what it can and does not fail.
    QCOMPARE(FileServices::decodeFrom64(QByteArray("aGk!!!")), QStringLiteral("hi"));
}

void tst_FileServices::unzipExtracts()
{
    const QString archive = m_dir.filePath(QStringLiteral("good.zip"));
    // The archive has a folder entry of its own, "sub/dir/", whose name ends in a slash and which
    // has no content, followed by a file inside that folder.
    makeZip(archive, {{"top.txt", "top"}, {"sub/dir/", QByteArray()}, {"sub/dir/deep.txt", "deep"}});
    const QString dest = m_dir.filePath(QStringLiteral("good-out"));
    FileServices files;
    QVERIFY(files.unzip(archive, dest));
    QCOMPARE(readBytes(dest + QStringLiteral("/top.txt")), QByteArray("top"));
    QCOMPARE(readBytes(dest + QStringLiteral("/sub/dir/deep.txt")), QByteArray("deep"));

    // Extracting again over the same files replaces them.
    QVERIFY(files.unzip(archive, dest));

    // An empty destination means the current folder.
    const QString cwd = QDir::currentPath();
    // The archive's path is absolute, so it is still found after the change of folder.
    QVERIFY(QDir::setCurrent(m_dir.filePath(QStringLiteral("good-out"))));
    QVERIFY(files.unzip(archive, QString()));
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    QDir::setCurrent(cwd);
}

void tst_FileServices::unzipRefuses_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("parent") << QStringLiteral("../escaped.txt");
    // Steps into "ok" and then up twice, ending one level above the destination although the name
    // does not begin with "..".
    QTest::newRow("nested-parent") << QStringLiteral("ok/../../escaped.txt");
    QTest::newRow("absolute") << QStringLiteral("/tmp/kestrin-escaped.txt");
    // On Unix a backslash is an ordinary character in a file name, and "C:" an ordinary folder
    // name; this row and the next expect both to be refused all the same.
    QTest::newRow("backslash-parent") << QStringLiteral("..\\escaped.txt");
    QTest::newRow("drive") << QStringLiteral("C:/escaped.txt");
}

void tst_FileServices::unzipRefuses()
{
    QFETCH(QString, entry);
    const QString archive = m_dir.filePath(QStringLiteral("evil.zip"));
    QFile::remove(archive);
    // The harmless entry comes first, so an extraction that checked each name just before writing
    // it would already have left a file behind.
    makeZip(archive, {{"harmless.txt", "fine"}, {entry, "evil"}});
    // Two levels below the temporary folder, so that "../escaped.txt" would land in evil-out,
    // where the test can look for it: evil-out/inner/../escaped.txt is evil-out/escaped.txt.
    const QString dest = m_dir.filePath(QStringLiteral("evil-out/inner"));
    FileServices files;
    QVERIFY(!files.unzip(archive, dest));
    // Nothing at all is written, not even the harmless entry.
    QVERIFY(!QFileInfo::exists(dest + QStringLiteral("/harmless.txt")));
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("evil-out/escaped.txt"))));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/kestrin-escaped.txt")));
}

void tst_FileServices::unzipRefusesEscapingLink()
{
    const QString work = m_dir.filePath(QStringLiteral("linkwork"));
    QVERIFY(QDir().mkpath(work));
    QVERIFY(QFile::link(QStringLiteral("/etc"), work + QStringLiteral("/etc-link")));
    writeBytes(work + QStringLiteral("/plain.txt"), "p");
    const QString archive = m_dir.filePath(QStringLiteral("link.zip"));
    QProcess zip;
    zip.setWorkingDirectory(work);
    // With -y the zip command stores the link itself instead of the content it points to. If the
    // command cannot be started, waitForFinished returns false and the test fails.
    zip.start(QStringLiteral("zip"), {"-q", "-y", archive, "etc-link", "plain.txt"});
    QVERIFY(zip.waitForFinished());
    QCOMPARE(zip.exitCode(), 0);

    const QString dest = m_dir.filePath(QStringLiteral("link-out"));
    FileServices files;
    QVERIFY(!files.unzip(archive, dest));
    // isSymLink looks at the link itself, while exists() would follow it and answer for its
    // target.
    QVERIFY(!QFileInfo(dest + QStringLiteral("/etc-link")).isSymLink());
    // The plain file is not unpacked either: one refused entry refuses the whole archive.
    QVERIFY(!QFileInfo::exists(dest + QStringLiteral("/plain.txt")));
}

void tst_FileServices::unzipDamagedArchive()
{
    const QString archive = m_dir.filePath(QStringLiteral("damaged.zip"));
    makeZip(archive, {{"data.bin", QByteArray(4096, 'd')}});
    QByteArray bytes = readBytes(archive);
    // Flip bytes inside the compressed data (after the 30-byte local header
    // and the 8-byte name): the checksum no longer matches.
    for (int i = 40; i < 60; ++i)
        bytes[i] = char(bytes[i] ^ 0x5a);
    writeBytes(archive, bytes);

    const QString dest = m_dir.filePath(QStringLiteral("damaged-out"));
    QVERIFY(QDir().mkpath(dest));
    // A copy from before shows whether the target was touched before the checksum was known to be
    // wrong.
    writeBytes(dest + QStringLiteral("/data.bin"), "previous good copy");
    FileServices files;
    QVERIFY(!files.unzip(archive, dest));
    QCOMPARE(readBytes(dest + QStringLiteral("/data.bin")), QByteArray("previous good copy"));

    // Now there is no ZIP structure at all, so the archive already fails to open, before any entry
    // is read.
    writeBytes(archive, "this is not a zip archive");
    QVERIFY(!files.unzip(archive, dest));
}

void tst_FileServices::unzipMissingArchive()
{
    FileServices files;
    // The spy has to be connected before unzip runs, since it records only signals emitted after
    // its creation.
    QSignalSpy tips(&files, &FileServices::uiTip);
    QVERIFY(!files.unzip(m_dir.filePath(QStringLiteral("nope.zip")), m_dir.path()));
    QCOMPARE(tips.size(), 1);
    QCOMPARE(tips.first().first().toString(), QStringLiteral("将要解压的文件不存在!"));
}

void tst_FileServices::unzipRefusesOverLimit_data()
{
    QTest::addColumn<QString>("limit"); // which limit is made small
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("entrySize");
    QTest::addColumn<bool>("refused");
    // 1 MiB of zeros compresses about 1000:1.
    QTest::newRow("ratio") << "ratio" << 1 << (1 << 20) << true;
    // The counterpart that must pass under the same ratio limit: rows ending in "within" guard
    // against a limit that refuses too much.
    QTest::newRow("ratio-within") << "ratio" << 1 << 1000 << false;
    // The total limit is set to 1000 bytes below: 3 x 400 = 1200 goes over it, 2 x 400 = 800 does
    // not.
    QTest::newRow("total-size") << "total" << 3 << 400 << true;
    QTest::newRow("total-size-within") << "total" << 2 << 400 << false;
    QTest::newRow("entry-count") << "count" << 6 << 10 << true;
    // Five entries with a limit of five: reaching the limit is allowed, only going beyond it is
    // refused.
    QTest::newRow("entry-count-within") << "count" << 5 << 10 << false;
}

void tst_FileServices::unzipRefusesOverLimit()
{
    QFETCH(QString, limit);
    QFETCH(int, entries);
    QFETCH(int, entrySize);
    QFETCH(bool, refused);

    const QString archive = m_dir.filePath(QStringLiteral("bomb.zip"));
    QFile::remove(archive);
    QList<QPair<QString, QByteArray>> content;
    for (int i = 0; i < entries; ++i)
        content.append({QStringLiteral("part%1.bin").arg(i), QByteArray(entrySize, '\0')});
    makeZip(archive, content);

    files::ArchiveLimits limits;
    // One limit is lowered per row and the others keep their defaults, so that a refusal can be
    // put down to the limit the row names.
    if (limit == QLatin1String("ratio"))
        limits.maxRatio = 100;
    else if (limit == QLatin1String("total"))
        limits.maxTotalBytes = 1000;
    else
        limits.maxEntries = 5;
    const QString dest = m_dir.filePath(QStringLiteral("bomb-out"));
    QDir(dest).removeRecursively();
    QVERIFY(QDir().mkpath(dest));
    // Has the name of the first entry, so a refused archive must leave it alone and an accepted
    // one must replace it.
    writeBytes(dest + QStringLiteral("/part0.bin"), "old copy");

    FileServices files;
    files.setArchiveLimits(limits);
    // An announced message that never comes fails the test, so this also requires the refusal to
    // be logged with an unzip/max setting in its text.
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^unzip: .*\\(unzip/max")));
    QCOMPARE(files.unzip(archive, dest), !refused);
    const QMap<QString, QByteArray> tree = treeOf(dest);
    if (refused) {
        QCOMPARE(tree, (QMap<QString, QByteArray>{{"part0.bin", "old copy"}}));
    } else {
        // The old part0.bin was replaced and not added to, so the destination has exactly as many
        // names as the archive has entries.
        QCOMPARE(tree.size(), entries);
        QCOMPARE(tree.value(QStringLiteral("part0.bin")), QByteArray(entrySize, '\0'));
    }
    // No staging folder is left beside the destination.
    QCOMPARE(QDir(m_dir.path()).entryList({".bomb-out*", ".unzip-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

void tst_FileServices::unzipAllOrNothing_data()
{
    QTest::addColumn<QString>("fault");
    // The third entry's data is damaged: the first two were already unpacked.
    QTest::newRow("damaged-entry") << "damaged";
    // The third entry's name is taken by a folder in the destination: the
    // first two were already renamed into place.
    QTest::newRow("folder-in-the-way") << "folder";
    // A file of the destination stands where the archive needs a folder.
    QTest::newRow("file-in-the-way") << "file";
}

void tst_FileServices::unzipAllOrNothing()
{
    QFETCH(QString, fault);
    const QString archive = m_dir.filePath(QStringLiteral("partial.zip"));
    QFile::remove(archive);
    // For the "file" fault the entry needs a folder "blocked", the name that a plain file takes in
    // the destination.
    const QString third = fault == QLatin1String("file") ? QStringLiteral("blocked/third.bin")
                                                         : QStringLiteral("third.bin");
    makeZip(archive, {{"first.txt", "new first"}, {"sub/second.txt", "new second"}, {third, QByteArray(4096, 't')}});
    if (fault == QLatin1String("damaged")) {
        QByteArray bytes = readBytes(archive);
        // The name occurs in the entry's local header and again in the central directory, which
        // begins at the first "PK\x01\x02". Searching backwards from there finds the local one; 9
        // skips the name itself and 4 more leads into the compressed data. The central directory
        // stays intact, so the archive opens and the damage shows only when the third entry is
        // unpacked.
        const int at = bytes.lastIndexOf("third.bin", bytes.indexOf("PK\x01\x02")) + 9 + 4;
        for (int i = at; i < at + 16; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        writeBytes(archive, bytes);
    }

    const QString dest = m_dir.filePath(QStringLiteral("partial-out"));
    // The rows share this folder, so an obstacle from the row before has to go first.
    QDir(dest).removeRecursively();
    writeBytes(dest + QStringLiteral("/first.txt"), "old first");
    writeBytes(dest + QStringLiteral("/keep.txt"), "untouched");
    if (fault == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(dest + QStringLiteral("/third.bin")));
    if (fault == QLatin1String("file"))
        writeBytes(dest + QStringLiteral("/blocked"), "a file");
    // Taken after the obstacle is in place, because that belongs to the state to be kept.
    const QMap<QString, QByteArray> before = treeOf(dest);

    FileServices files;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^unzip: ")));
    QVERIFY(!files.unzip(archive, dest));
    // Compares names as well as contents, so a "sub" folder created for the second entry and left
    // behind would fail here too.
    QCOMPARE(treeOf(dest), before);
    QCOMPARE(QDir(m_dir.path()).entryList({".partial-out*", ".unzip-*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void tst_FileServices::unzipIntoNewFolder()
{
    const QString archive = m_dir.filePath(QStringLiteral("fresh.zip"));
    makeZip(archive, {{"a/b.txt", "b"}, {"c.txt", "c"}});
    // Neither "fresh" nor "parent" exists yet, so unzip has to create the folders above the
    // destination as well.
    const QString dest = m_dir.filePath(QStringLiteral("fresh/parent/out"));
    FileServices files;
    QVERIFY(files.unzip(archive, dest));
    QCOMPARE(treeOf(dest), (QMap<QString, QByteArray>{{"a", "/"}, {"a/b.txt", "b"}, {"c.txt", "c"}}));
    // An ordinary folder, not the private staging one it was made as.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The word struct is needed: the function stat has the same name and hides the type.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(dest).constData(), &info), 0);
    // A umask can only be read by setting another, hence the pair of calls above. With 022 the
    // folder must have 0777 & ~022 = 0755; the mask 07777 takes in the set-id and sticky bits,
    // which must be clear.
    QCOMPARE(info.st_mode & 07777, 0777 & ~mask);
}

void tst_FileServices::unzipThroughLinkedFolder()
{
    const QString archive = m_dir.filePath(QStringLiteral("linked.zip"));
    makeZip(archive, {{"x.txt", "new x"}, {"old.txt", "new old"}});
    const QString real = m_dir.filePath(QStringLiteral("linked-real"));
    writeBytes(real + QStringLiteral("/old.txt"), "old");
    writeBytes(real + QStringLiteral("/other.txt"), "other");
    const QString link = m_dir.filePath(QStringLiteral("linked-link"));
    QVERIFY(QFile::link(real, link));
    FileServices files;
    QVERIFY(files.unzip(archive, link));
    // The destination itself may be a link to a folder. The files have to land in the real folder
    // with the link still in place, which rules out renaming a finished folder over the
    // destination's name.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(treeOf(real), (QMap<QString, QByteArray>{{"old.txt", "new old"}, {"other.txt", "other"}, {"x.txt", "new x"}}));
}

void tst_FileServices::unzipKeepsPermissions()
{
    const QString archive = m_dir.filePath(QStringLiteral("modes.zip"));
    makeZipWithModes(archive, {{"run.sh", "#!/bin/sh\n", 0755},
                               {"private.key", "k", 0600},
                               {"setuid", "s", 04755},
                               {"world-writable", "w", 0666},
                               {"no-mode", "n", 0}});
    const QString dest = m_dir.filePath(QStringLiteral("modes-out"));
    // A fixed umask makes the expected modes independent of the environment the test is run in.
    const mode_t previous = ::umask(022);
    FileServices files;
    const bool ok = files.unzip(archive, dest);
    ::umask(previous);
    // Checked only after the umask is back, because a failing QVERIFY leaves the function at once
    // and later tests would run with the changed one.
    QVERIFY(ok);
    // Gives -1 when the file cannot be examined, which equals no real mode, so a missing file
    // fails the comparison.
    const auto modeOf = [&](const char *name) {
        struct stat info;
        return ::stat(QFile::encodeName(dest + QLatin1Char('/') + QLatin1String(name)).constData(), &info) == 0
                   ? int(info.st_mode & 07777)
                   : -1;
    };
    QCOMPARE(modeOf("run.sh"), 0755);
    QCOMPARE(modeOf("private.key"), 0600);
    QCOMPARE(modeOf("setuid"), 0755);         // never set-user-id
    // 0666 & ~022 = 0644: the write bits for group and others are dropped.
    QCOMPARE(modeOf("world-writable"), 0644); // the umask holds
    // Without a stored mode the result is that of an ordinary new file, 0666 less the umask.
    QCOMPARE(modeOf("no-mode"), 0644);
}

void tst_FileServices::readStringLimit()
{
    const QString path = m_dir.filePath(QStringLiteral("sized.txt"));
    writeBytes(path, QByteArray(1000, 'x'));
    // The limit is inclusive: 1000 bytes pass a limit of 1000.
    QCOMPARE(FileServices::readString(path, 1000), QString(1000, QLatin1Char('x')));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("more than the limit of 999")));
    // One byte too many gives an empty string, not the first 999 characters, so no caller mistakes
    // a cut text for a whole one.
    QCOMPARE(FileServices::readString(path, 999), QString());
    // The limits passed above held for their own calls; the general one is still the default.
    QCOMPARE(FileServices::readStringLimit(), FileServices::kDefaultReadStringLimit);
}

// Starts a QCoreApplication, so no display is needed; QImage works without one. The moc output is
// included below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_FileServices)
#include "tst_fileservices.moc"
