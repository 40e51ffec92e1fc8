#include "SmallVolume.h"
#include "StderrCapture.h"

#include "platform/analytics/StagingQueue.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using platform::analytics::StagingQueue;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QStringList toList(const std::vector<std::string> &records)
{
    QStringList list;
    for (const std::string &record : records)
        list << QString::fromStdString(record);
    return list;
}

// What the next run would find: a new queue opened on a copy of the file.
QStringList nextRunSees(const QString &path, std::uint32_t capacity)
{
    const QString copy = path + QStringLiteral(".copy");
    QFile::remove(copy);
    QFile::copy(path, copy);
    const StagingQueue queue(copy.toStdString(), capacity);
    return toList(queue.records());
}

std::string record(int i, int padding = 0)
{
    return "{\"i\":" + std::to_string(i) + ",\"p\":\"" + std::string(static_cast<std::size_t>(padding), 'x') + "\"}";
}

} // namespace

class tst_StagingQueue : public QObject
{
    Q_OBJECT

private slots:
    void loading_data();
    void loading();
    void fileFollowsQueue();
    void returnedPartKeepsOrder();
    void compactsBlankedLines();
    void closeWritesTheFileWhole();
    void withoutAFile();
    void oneOwnerAtATime();
    void waitingQueueKilled();
    void fullDiskAtClose();
    void fullDiskKeepsRecordsUntilThereIsRoom_data();
    void fullDiskKeepsRecordsUntilThereIsRoom();
    void ownerOnly();

private:
    QTemporaryDir m_dir;
};

void tst_StagingQueue::loading_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<int>("dropped"); // lines refused as not JSON

    QTest::newRow("missing-file-created-empty") << false << QByteArray() << 10 << QStringList() << 0;
    QTest::newRow("only-record-lines") << true << QByteArray("{\"a\":0}\nnot a record\n{\"b\":0}\n {\"c\":0}\n{\"d\":0}\r\n\n{\"e\":0}") << 10
                                       << QStringList{"{\"a\":0}", "{\"b\":0}", "{\"e\":0}"} << 0;
    QTest::newRow("newest-within-capacity") << true << QByteArray("{\"1\":0}\n{\"2\":0}\n{\"3\":0}\n{\"4\":0}\n{\"5\":0}\n") << 2
                                            << QStringList{"{\"4\":0}", "{\"5\":0}"} << 0;
    QTest::newRow("capacity-0") << true << QByteArray("{\"1\":0}\n{\"2\":0}\n") << 0 << QStringList() << 0;
    QTest::newRow("line-cut-off-by-a-crash") << true << QByteArray("{\"1\":0}\n{\"2\":0}\n{\"half") << 10
                                             << QStringList{"{\"1\":0}", "{\"2\":0}"} << 0;
    QTest::newRow("blanked-lines") << true << QByteArray("   \n{\"2\":0}\n     \n{\"4\":0}\n") << 10
                                   << QStringList{"{\"2\":0}", "{\"4\":0}"} << 0;
    // A line that looks like a record but is not JSON would spoil every
    // batch it joins; it goes, the good lines around it stay.
    QTest::newRow("not-json-between-good-lines")
        << true << QByteArray("{\"1\":0}\n{this is not json}\n{\"2\":0}\n") << 10
        << QStringList{"{\"1\":0}", "{\"2\":0}"} << 1;
    QTest::newRow("bad-lines-take-no-room") << true << QByteArray("{\"1\":0}\n{\"2\":0}\n{oops}\n{\"3\":}\n") << 2
                                            << QStringList{"{\"1\":0}", "{\"2\":0}"} << 2;
    QTest::newRow("two-objects-on-one-line") << true << QByteArray("{\"1\":0}{\"2\":0}\n{\"3\":0}\n") << 10
                                             << QStringList{"{\"3\":0}"} << 1;
    QTest::newRow("unclosed-string") << true << QByteArray("{\"a\":\"}\n{\"b\":\"}\"}\n") << 10
                                     << QStringList{"{\"b\":\"}\"}"} << 1;
}

void tst_StagingQueue::loading()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(int, capacity);
    QFETCH(QStringList, records);
    QFETCH(int, dropped);

    const QString path = m_dir.filePath(QStringLiteral("load-%1.txt").arg(QTest::currentDataTag()));
    if (exists)
        writeAll(path, content);
    StderrCapture capture;
    const StagingQueue queue(path.toStdString(), static_cast<std::uint32_t>(capacity));
    QCOMPARE(capture.text().count("of the staging file, not a JSON object"), dropped);
    capture.restore();
    QCOMPARE(toList(queue.records()), records);
    // The file is made to hold exactly what was kept.
    QVERIFY(QFile::exists(path));
    QCOMPARE(readAll(path), records.isEmpty() ? QByteArray() : (records.join('\n') + '\n').toUtf8());
}

void tst_StagingQueue::fileFollowsQueue()
{
    // After every step the file, read as the next run would read it, holds
    // exactly the records not yet confirmed: the part in flight, then the
    // queue.
    const QString path = m_dir.filePath(QStringLiteral("follow.txt"));
    StagingQueue queue(path.toStdString(), 3);
    const auto check = [&](const QStringList &queued, const QStringList &unsent) {
        QCOMPARE(toList(queue.records()), queued);
        QCOMPARE(nextRunSees(path, 100), unsent);
    };

    QVERIFY(queue.push("{\"a\":0}"));
    QVERIFY(queue.push("{\"b\":0}"));
    check({"{\"a\":0}", "{\"b\":0}"}, {"{\"a\":0}", "{\"b\":0}"});
    QCOMPARE(toList(queue.takePart(1)), QStringList{"{\"a\":0}"});
    check({"{\"b\":0}"}, {"{\"a\":0}", "{\"b\":0}"});
    QVERIFY(queue.push("{\"c\":0}"));
    QVERIFY(queue.push("{\"d\":0}"));
    QVERIFY(queue.push("{\"e\":0}")); // full: drops "{\"b\":0}", the oldest queued
    check({"{\"c\":0}", "{\"d\":0}", "{\"e\":0}"}, {"{\"a\":0}", "{\"c\":0}", "{\"d\":0}", "{\"e\":0}"});
    queue.returnPart(); // no room: "{\"a\":0}" is dropped
    check({"{\"c\":0}", "{\"d\":0}", "{\"e\":0}"}, {"{\"c\":0}", "{\"d\":0}", "{\"e\":0}"});
    QCOMPARE(toList(queue.takePart(2)), (QStringList{"{\"c\":0}", "{\"d\":0}"}));
    queue.confirmPart();
    check({"{\"e\":0}"}, {"{\"e\":0}"});
    QCOMPARE(toList(queue.takePart(30)), QStringList{"{\"e\":0}"});
    queue.confirmPart();
    check({}, {});
    QCOMPARE(readAll(path), QByteArray());
    QVERIFY(queue.push("{\"f\":0}"));
    QCOMPARE(readAll(path), QByteArray("{\"f\":0}\n"));
}

void tst_StagingQueue::returnedPartKeepsOrder()
{
    const QString path = m_dir.filePath(QStringLiteral("return.txt"));
    StagingQueue queue(path.toStdString(), 5);
    for (int i = 1; i <= 5; ++i)
        queue.push(record(i));
    QCOMPARE(queue.takePart(3).size(), 3u);
    queue.push(record(6));
    queue.push(record(7));
    // Room for one of the three: the newest, 3, goes back in front.
    queue.returnPart();
    const QStringList expected{QString::fromStdString(record(3)), QString::fromStdString(record(4)),
                               QString::fromStdString(record(5)), QString::fromStdString(record(6)),
                               QString::fromStdString(record(7))};
    QCOMPARE(toList(queue.records()), expected);
    QCOMPARE(nextRunSees(path, 100), expected);
}

void tst_StagingQueue::compactsBlankedLines()
{
    const QString path = m_dir.filePath(QStringLiteral("compact.txt"));
    StagingQueue queue(path.toStdString(), 100000);
    const int count = 3000;
    for (int i = 0; i < count; ++i)
        queue.push(record(i, 200));
    qint64 largest = 0;
    while (queue.size() > 100) {
        queue.takePart(30);
        queue.confirmPart();
        largest = qMax(largest, QFileInfo(path).size());
    }
    const qint64 live = static_cast<qint64>(queue.size()) * static_cast<qint64>(record(0, 200).size() + 1);
    // Blanked lines never outweigh the live ones by more than the threshold.
    QVERIFY2(QFileInfo(path).size() <= 2 * live + 2 * StagingQueue::kCompactThreshold,
             qPrintable(QString::number(QFileInfo(path).size())));
    QVERIFY(largest <= QFileInfo(path).size() + count * qint64(record(0, 200).size() + 1));
    QCOMPARE(nextRunSees(path, 100000), toList(queue.records()));
    QCOMPARE(queue.records().front(), record(count - static_cast<int>(queue.size()), 200));
}

void tst_StagingQueue::closeWritesTheFileWhole()
{
    const QString path = m_dir.filePath(QStringLiteral("close.txt"));
    StagingQueue queue(path.toStdString(), 10);
    for (int i = 1; i <= 4; ++i)
        queue.push("{" + std::to_string(i) + "}");
    queue.takePart(1);
    queue.confirmPart(); // "{\"1\":0}" blanked
    queue.takePart(1);   // "{\"2\":0}" in flight
    queue.close();
    QCOMPARE(readAll(path), QByteArray("{2}\n{3}\n{4}\n"));
    QVERIFY(!queue.hasFile());
}

void tst_StagingQueue::withoutAFile()
{
    StagingQueue queue(m_dir.filePath(QStringLiteral("missing/folder/s.txt")).toStdString(), 2);
    QVERIFY(!queue.hasFile());
    queue.push("{\"1\":0}");
    queue.push("{\"2\":0}");
    queue.push("{\"3\":0}");
    QCOMPARE(toList(queue.records()), (QStringList{"{\"2\":0}", "{\"3\":0}"}));
    StagingQueue none(std::string(), 0);
    QVERIFY(!none.push("{\"1\":0}"));
    QCOMPARE(none.size(), 0u);
}

void tst_StagingQueue::oneOwnerAtATime()
{
    // A restarted host opens the staging file while the one before it still
    // delivers. The second queue waits, its records in memory, and takes the
    // file over once the first lets go: the first one's compaction at close
    // cannot cut off lines the second appended.
    const QString path = m_dir.filePath(QStringLiteral("owner.txt"));
    StagingQueue first(path.toStdString(), 100);
    for (int i = 0; i < 3; ++i)
        first.push(record(i));
    first.takePart(1);
    first.confirmPart(); // a blanked line: the close compacts

    StderrCapture capture;
    StagingQueue second(path.toStdString(), 100);
    QVERIFY(!second.hasFile());
    QVERIFY(second.needsRetry());
    for (int i = 10; i < 15; ++i)
        second.push(record(i));
    QVERIFY(!second.tryOpen());
    QCOMPARE(capture.text().count("is in use by another process"), 1);
    QCOMPARE(nextRunSees(path, 100), (QStringList{QString::fromStdString(record(1)), QString::fromStdString(record(2))}));

    first.close();
    QVERIFY(second.tryOpen());
    capture.restore();
    QVERIFY(second.hasFile());
    QVERIFY(!second.needsRetry());
    // What the first left behind is older and goes first.
    QStringList expected;
    for (const int i : {1, 2, 10, 11, 12, 13, 14})
        expected << QString::fromStdString(record(i));
    QCOMPARE(toList(second.records()), expected);
    QCOMPARE(nextRunSees(path, 100), expected);
    second.push(record(15));
    expected << QString::fromStdString(record(15));
    QCOMPARE(nextRunSees(path, 100), expected);
}

void tst_StagingQueue::waitingQueueKilled()
{
    // The queue that waits for the staging file dies before it gets it
    // (here: destroyed without a word, as a killed process's would be). Its
    // records are in its waiting file, and the next owner takes them over.
    const QString path = m_dir.filePath(QStringLiteral("waiting.txt"));
    auto first = std::make_unique<StagingQueue>(path.toStdString(), 100);
    first->push(record(1));
    StderrCapture capture;
    {
        auto second = std::make_unique<StagingQueue>(path.toStdString(), 100);
        for (int i = 10; i < 13; ++i)
            second->push(record(i));
        QVERIFY(!second->hasFile());
        QCOMPARE(nextRunSees(path, 100), QStringList{QString::fromStdString(record(1))});
        first->close();
        first.reset();
        second.reset();
    }
    StagingQueue third(path.toStdString(), 100);
    capture.restore();
    QVERIFY(third.hasFile());
    QStringList expected;
    for (const int i : {1, 10, 11, 12})
        expected << QString::fromStdString(record(i));
    QCOMPARE(toList(third.records()), expected);
    QCOMPARE(nextRunSees(path, 100), expected);
    // The waiting file is gone once its records are staged.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("waiting.txt.wait-*")}, QDir::Files), QStringList());
    third.close();

    // So is what a compaction cut off by a crash left; files of other names
    // beside the staging file stay.
    writeAll(path + QStringLiteral(".compact-Ab12Cd"), "{\"half\":");
    writeAll(path + QStringLiteral(".backup"), "mine");
    const StagingQueue fourth(path.toStdString(), 100);
    QVERIFY(!QFile::exists(path + QStringLiteral(".compact-Ab12Cd")));
    QVERIFY(QFile::exists(path + QStringLiteral(".backup")));
    QCOMPARE(toList(fourth.records()), expected);
}

void tst_StagingQueue::fullDiskAtClose()
{
    // Under 16 KiB staged, a blanked line to compact away, and no space
    // left: the close keeps the file as it was, every unsent record in it.
    SmallVolume disk(256 * 1024);
    SMALL_VOLUME_OR_SKIP(disk);
    const QString path = disk.filePath(QStringLiteral("staging.txt"));
    QStringList expected;
    {
        StagingQueue queue(path.toStdString(), 100);
        for (int i = 0; i < 40; ++i)
            queue.push(record(i, 200));
        queue.takePart(10);
        queue.confirmPart();
        QVERIFY(disk.fill());
        expected = toList(queue.records());
        queue.close();
    }
    QCOMPARE(expected.size(), 30);
    QVERIFY(QFileInfo(path).size() > 0);
    disk.release();
    QCOMPARE(nextRunSees(path, 100), expected);
}

void tst_StagingQueue::fullDiskKeepsRecordsUntilThereIsRoom_data()
{
    QTest::addColumn<int>("memoryLimit");
    QTest::addColumn<int>("kept"); // of the 200 tracked while the disk is full
    QTest::newRow("all-fit-in-memory") << 1000 << 200;
    QTest::newRow("memory-limit") << 50 << 50;
}

void tst_StagingQueue::fullDiskKeepsRecordsUntilThereIsRoom()
{
    QFETCH(int, memoryLimit);
    QFETCH(int, kept);
    SmallVolume disk(1024 * 1024);
    SMALL_VOLUME_OR_SKIP(disk);
    const QString path = disk.filePath(QStringLiteral("staging.txt"));
    StagingQueue queue(path.toStdString(), 1000, static_cast<std::size_t>(memoryLimit));
    queue.push(record(-1));
    QVERIFY(disk.fill());
    StderrCapture capture;
    for (int i = 0; i < 200; ++i)
        queue.push(record(i, 500));
    QVERIFY(queue.needsRetry());
    QVERIFY(!queue.writeUnwritten());
    // The cause once, not once per event.
    QCOMPARE(capture.text().count("cannot write the staging file"), 1);
    QVERIFY2(capture.text().contains("No space left on device"), capture.text().constData());
    QCOMPARE(capture.text().count("drops the oldest events"), kept < 200 ? 1 : 0);

    // Room again: whatever waited in memory reaches the file, in order, as
    // a killed process would leave it.
    disk.release();
    QVERIFY(queue.writeUnwritten());
    QVERIFY(!queue.needsRetry());
    QCOMPARE(capture.text().count("takes records again"), 1);
    capture.restore();
    // A few may have fitted into the file's last page before it was full;
    // of the rest, the newest are kept.
    const QStringList records = toList(queue.records());
    QVERIFY2(records.size() >= 1 + kept, qPrintable(QString::number(records.size())));
    if (kept == 200)
        QCOMPARE(records.size(), 201);
    QCOMPARE(records.front(), QString::fromStdString(record(-1)));
    for (int i = 0; i < kept; ++i)
        QCOMPARE(records.at(records.size() - kept + i), QString::fromStdString(record(200 - kept + i, 500)));
    QCOMPARE(nextRunSees(path, 1000), records);
}

void tst_StagingQueue::ownerOnly()
{
    // The records carry the child's and the device's ids.
    QTemporaryDir folder;
    QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7755)));
    const QString path = folder.filePath(QStringLiteral("staging.txt"));
    writeAll(path, "{\"a\":0}\n");
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6644)));
    StagingQueue queue(path.toStdString(), 10);
    QVERIFY(queue.hasFile());
    QCOMPARE(int(QFileInfo(path).permissions() & 0x0077), 0);
    QCOMPARE(int(QFileInfo(folder.path()).permissions() & 0x0077), 0);
    QCOMPARE(int(QFileInfo(path + QStringLiteral(".lock")).permissions() & 0x0077), 0);
    // A new file too, and the file that compaction puts in its place.
    const QString fresh = folder.filePath(QStringLiteral("fresh.txt"));
    StagingQueue created(fresh.toStdString(), 10);
    created.push("{\"b\":0}");
    created.takePart(1);
    created.push("{\"c\":0}");
    created.confirmPart();
    created.close();
    QCOMPARE(readAll(fresh), QByteArray("{\"c\":0}\n"));
    QCOMPARE(int(QFileInfo(fresh).permissions() & 0x0077), 0);
}

QTEST_GUILESS_MAIN(tst_StagingQueue)
#include "tst_stagingqueue.moc"
