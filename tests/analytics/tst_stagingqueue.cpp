#include "StderrCapture.h"

#include "platform/analytics/StagingQueue.h"

#include <QFile>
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

QTEST_GUILESS_MAIN(tst_StagingQueue)
#include "tst_stagingqueue.moc"
