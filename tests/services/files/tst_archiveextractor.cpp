#include "services/files/ArchiveExtractor.h"
#include "services/files/ExtractionJournal.h"
#include "services/files/FileServices.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include <unistd.h>

using files::ExtractionJournal;
using files::FileServices;

namespace {

using Tree = QMap<QString, QByteArray>;

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Names below root with each file's content ("/" for folders, "->target"
// for links), hidden ones included.
Tree treeOf(const QString &root)
{
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isSymLink())
            tree.insert(name, "->" + QFile::encodeName(it.fileInfo().symLinkTarget()));
        else
            tree.insert(name, it.fileInfo().isDir() ? QByteArray("/") : readBytes(path));
    }
    return tree;
}

// Writes an archive of the files in tree (folders come from the names);
// names are written with codec and without the UTF-8 flag when one is given.
void makeZip(const QString &path, const Tree &tree, QTextCodec *codec = nullptr)
{
    QFile::remove(path);
    QuaZip zip(path);
    if (codec)
        zip.setFileNameCodec(codec);
    QVERIFY(zip.open(QuaZip::mdCreate));
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        QuaZipFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(it.key())));
        file.write(it.value());
        file.close();
    }
    zip.close();
}

// The tree a folder has after unpacking files over base: folders named by
// the files' paths added.
Tree withFolders(Tree tree)
{
    const QStringList names = tree.keys();
    for (const QString &name : names) {
        for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
            tree.insert(name.left(slash), "/");
    }
    return tree;
}

Tree merged(Tree base, const Tree &over)
{
    for (auto it = over.cbegin(); it != over.cend(); ++it)
        base.insert(it.key(), it.value());
    return withFolders(base);
}

// What an extraction may leave beside dest or inside it: nothing, once it
// has ended or been recovered.
QStringList leftovers(const QString &dest)
{
    const QFileInfo info(dest);
    QStringList found = QDir(info.absolutePath())
                            .entryList({QStringLiteral(".") + info.fileName() + QStringLiteral(".unzip-*")},
                                       QDir::AllEntries | QDir::Hidden | QDir::System);
    found += QDir(dest).entryList({QStringLiteral(".unzip-*"), QStringLiteral(".*.unzip-copy")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
    return found;
}

// Makes the move of g_blockedTarget fail (a folder takes its name) once the
// first file has been moved.
QString g_blockedTarget;

void blockLaterMove(const char *step, qint64 count)
{
    if (qstrcmp(step, "moved") == 0 && count == 1)
        QDir().mkpath(g_blockedTarget);
}

} // namespace

class tst_ArchiveExtractor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedExtractionEndsWhole_data();
    void killedExtractionEndsWhole();
    void failedMoveUndone();
    void linkInDestination_data();
    void linkInDestination();
    void legacyNames_data();
    void legacyNames();
    void bindMount_data();
    void bindMount();

private:
    QTemporaryDir m_dir;
    Tree m_old;
    Tree m_new;
    QString m_oldZip;
    QString m_newZip;
};

void tst_ArchiveExtractor::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The new archive replaces every old file, adds files and a new folder
    // tree; "keep.txt" is the destination's own and in neither.
    for (int i = 0; i < 200; ++i)
        m_old.insert(QStringLiteral("lesson%1/page%2.js").arg(i % 4).arg(i), "old " + QByteArray::number(i));
    for (int i = 0; i < 300; ++i)
        m_new.insert(QStringLiteral("lesson%1/page%2.js").arg(i % 4).arg(i), "new " + QByteArray::number(i));
    m_new.insert(QStringLiteral("fresh/sub/deep.txt"), "deep");
    m_oldZip = m_dir.filePath(QStringLiteral("old.zip"));
    m_newZip = m_dir.filePath(QStringLiteral("new.zip"));
    makeZip(m_oldZip, m_old);
    makeZip(m_newZip, m_new);
}

void tst_ArchiveExtractor::killedExtractionEndsWhole_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("markUndo"); // as a run does that met a failure while moving
    QTest::addColumn<QString>("nextBy");
    QTest::addColumn<bool>("endsNew");
    // Before the journal: the old folder, the staging folder thrown away.
    QTest::newRow("writing") << "written" << 120 << false << "start" << false;
    QTest::newRow("flushed") << "flushing" << 0 << false << "unzip" << false;
    // From the journal on: finished.
    QTest::newRow("journal-written") << "committed" << 0 << false << "start" << true;
    QTest::newRow("first-move") << "moved" << 1 << false << "unzip" << true;
    QTest::newRow("half-moved") << "moved" << 150 << false << "start" << true;
    QTest::newRow("half-moved-next-unzip") << "moved" << 150 << false << "unzip" << true;
    QTest::newRow("all-moved") << "moved" << 301 << false << "start" << true;
    QTest::newRow("journal-removed") << "finished" << 0 << false << "unzip" << true;
    // A journal marked for undoing is undone, also half way through.
    QTest::newRow("undo-from-half") << "moved" << 150 << true << "start" << false;
    QTest::newRow("undo-from-end") << "moved" << 301 << true << "unzip" << false;
}

void tst_ArchiveExtractor::killedExtractionEndsWhole()
{
    QFETCH(QString, step);
    QFETCH(int, count);
    QFETCH(bool, markUndo);
    QFETCH(QString, nextBy);
    QFETCH(bool, endsNew);

    const QString work = m_dir.filePath(QStringLiteral("kill-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString dest = work + QStringLiteral("/content");
    const QString pending = work + QStringLiteral("/pending");
    FileServices files;
    QVERIFY(files.unzip(m_oldZip, dest));
    writeBytes(dest + QStringLiteral("/keep.txt"), "the destination's own");
    const Tree before = treeOf(dest);
    const Tree after = merged(before, m_new);

    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(KESTRIN_UNZIP_KILL_PROBE), {m_newZip, dest, pending, step, QString::number(count)});
    QVERIFY(probe.waitForFinished(120000));
    QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
    QVERIFY2(!QDir(pending).isEmpty(), "the interrupted extraction is recorded for the next start");

    const QString journal = work + QStringLiteral("/.content.unzip-journal");
    if (markUndo) {
        QFile file(journal);
        QVERIFY(file.open(QIODevice::Append));
        file.write("undo\n");
    }

    if (nextBy == QLatin1String("start")) {
        ExtractionJournal::setPendingFolder(pending);
        QCOMPARE(ExtractionJournal::recoverPending(), 1);
        ExtractionJournal::setPendingFolder(QString());
        QCOMPARE(QDir(pending).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(treeOf(dest), endsNew ? after : before);
    } else {
        // The next extraction into the folder first ends the killed one.
        const QString marker = work + QStringLiteral("/marker.zip");
        makeZip(marker, {{QStringLiteral("marker.txt"), "m"}});
        QVERIFY(files.unzip(marker, dest));
        Tree expected = endsNew ? after : before;
        expected.insert(QStringLiteral("marker.txt"), "m");
        QCOMPARE(treeOf(dest), expected);
    }
    QCOMPARE(leftovers(dest), QStringList());
}

void tst_ArchiveExtractor::failedMoveUndone()
{
    const QString dest = m_dir.filePath(QStringLiteral("undo/content"));
    FileServices files;
    QVERIFY(files.unzip(m_oldZip, dest));
    writeBytes(dest + QStringLiteral("/keep.txt"), "the destination's own");
    Tree expected = treeOf(dest);
    // A file the old folder lacks, moved late (names go in order).
    g_blockedTarget = dest + QStringLiteral("/lesson3/page299.js");
    expected.insert(QStringLiteral("lesson3/page299.js"), "/");

    ExtractionJournal::setStepHook(blockLaterMove);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^unzip: putting .* back as it was: cannot move")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^unzip: cannot move .*page299")));
    const bool unpacked = files.unzip(m_newZip, dest);
    ExtractionJournal::setStepHook(nullptr);
    QVERIFY(!unpacked);
    QCOMPARE(treeOf(dest), expected);
    QCOMPARE(leftovers(dest), QStringList());
}

void tst_ArchiveExtractor::linkInDestination_data()
{
    QTest::addColumn<QString>("linkName");
    QTest::addColumn<bool>("linkToFolder");
    QTest::addColumn<bool>("unpacked");
    // A link where the archive has a folder: refused, nothing lands outside.
    QTest::newRow("folder-link") << "lesson" << true << false;
    QTest::newRow("nested-folder-link") << "lesson/inner" << true << false;
    // A link where the archive has a file: the link itself is replaced, the
    // file it points to stays as it was.
    QTest::newRow("file-link") << "lesson/inner/page.js" << false << true;
}

void tst_ArchiveExtractor::linkInDestination()
{
    QFETCH(QString, linkName);
    QFETCH(bool, linkToFolder);
    QFETCH(bool, unpacked);

    const QString work = m_dir.filePath(QStringLiteral("link-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString outside = work + QStringLiteral("/outside");
    const QString dest = work + QStringLiteral("/content");
    QVERIFY(QDir().mkpath(outside));
    writeBytes(outside + QStringLiteral("/page.js"), "outside");
    writeBytes(dest + QStringLiteral("/own.txt"), "own");
    QVERIFY(QDir().mkpath(QFileInfo(dest + QLatin1Char('/') + linkName).absolutePath()));
    QVERIFY(QFile::link(linkToFolder ? outside : outside + QStringLiteral("/page.js"), dest + QLatin1Char('/') + linkName));
    const Tree outsideBefore = treeOf(outside);
    const Tree before = treeOf(dest);
    const Tree archive{{QStringLiteral("lesson/inner/page.js"), "from the archive"}, {QStringLiteral("top.txt"), "top"}};
    const QString zip = work + QStringLiteral("/links.zip");
    makeZip(zip, archive);

    FileServices files;
    if (!unpacked)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^unzip: .*is a link")));
    QCOMPARE(files.unzip(zip, dest), unpacked);
    QCOMPARE(treeOf(outside), outsideBefore);
    if (unpacked) {
        QVERIFY(!QFileInfo(dest + QLatin1Char('/') + linkName).isSymLink());
        QCOMPARE(treeOf(dest), merged(Tree{{QStringLiteral("own.txt"), "own"}}, archive));
    } else {
        QCOMPARE(treeOf(dest), before);
    }
    QCOMPARE(leftovers(dest), QStringList());
}

void tst_ArchiveExtractor::legacyNames_data()
{
    QTest::addColumn<QByteArray>("writtenAs"); // "" for UTF-8 with its flag
    QTest::addColumn<QByteArray>("setting");   // the legacy encoding; "" for the default
    QTest::addColumn<QString>("name");
    const QString chinese = QStringLiteral("课件/第一课.txt");
    // Chinese Windows archivers write the code page (GBK) without the flag.
    QTest::newRow("gbk-unflagged") << QByteArray("GBK") << QByteArray() << chinese;
    QTest::newRow("utf8-unflagged") << QByteArray("UTF-8") << QByteArray() << chinese;
    QTest::newRow("utf8-flagged") << QByteArray() << QByteArray() << chinese;
    QTest::newRow("ascii") << QByteArray("GBK") << QByteArray() << QStringLiteral("plain/name.txt");
    QTest::newRow("shift-jis-by-setting") << QByteArray("Shift_JIS") << QByteArray("Shift_JIS") << QStringLiteral("教材/テスト.txt");
}

void tst_ArchiveExtractor::legacyNames()
{
    QFETCH(QByteArray, writtenAs);
    QFETCH(QByteArray, setting);
    QFETCH(QString, name);

    const QString work = m_dir.filePath(QStringLiteral("names-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString zip = work + QStringLiteral("/names.zip");
    QVERIFY(QDir().mkpath(work));
    QTextCodec *codec = writtenAs.isEmpty() ? nullptr : QTextCodec::codecForName(writtenAs);
    if (writtenAs.isEmpty()) {
        QuaZip archive(zip);
        archive.setUtf8Enabled(true);
        QVERIFY(archive.open(QuaZip::mdCreate));
        QuaZipFile file(&archive);
        QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
        file.write("text");
        file.close();
        archive.close();
    } else {
        QVERIFY(codec);
        makeZip(zip, {{name, "text"}}, codec);
    }
    // The fixture is what it claims: the name's bytes in that encoding, and
    // the UTF-8 flag (bit 11 of the local header's flags) only when asked.
    const QByteArray bytes = readBytes(zip);
    QCOMPARE(bool(quint8(bytes.at(7)) & 0x08), writtenAs.isEmpty());
    QVERIFY(bytes.contains(codec ? codec->fromUnicode(name) : name.toUtf8()));

    files::ArchiveLimits limits;
    if (!setting.isEmpty())
        limits.legacyNameEncoding = setting;
    FileServices files;
    files.setArchiveLimits(limits);
    const QString dest = work + QStringLiteral("/out");
    QVERIFY(files.unzip(zip, dest));
    QCOMPARE(treeOf(dest), withFolders({{name, "text"}}));
}

void tst_ArchiveExtractor::bindMount_data()
{
    QTest::addColumn<QString>("mounted"); // below the work folder
    // The destination is itself a bind mount: staging beside it could not
    // be renamed into it.
    QTest::newRow("destination") << "content";
    // A folder inside the destination is: its files are copied in.
    QTest::newRow("subfolder") << "content/lesson1";
}

void tst_ArchiveExtractor::bindMount()
{
    QFETCH(QString, mounted);
    if (::geteuid() != 0)
        QSKIP("bind mounts need root; run the test as root to cover them");
    const QString work = m_dir.filePath(QStringLiteral("bind-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString source = work + QStringLiteral("/source");
    const QString dest = work + QStringLiteral("/content");
    const QString point = work + QLatin1Char('/') + mounted;
    QVERIFY(QDir().mkpath(source));
    QVERIFY(QDir().mkpath(point));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), source, point}) != 0)
        QSKIP("mount --bind failed (no permission in this container?)");
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {point}); });

    FileServices files;
    QVERIFY(files.unzip(m_oldZip, dest));
    const Tree before = treeOf(dest);
    QVERIFY(files.unzip(m_newZip, dest));
    QCOMPARE(treeOf(dest), merged(before, m_new));
    QCOMPARE(leftovers(dest), QStringList());
    QVERIFY(!treeOf(source).isEmpty());
}

QTEST_GUILESS_MAIN(tst_ArchiveExtractor)
#include "tst_archiveextractor.moc"
