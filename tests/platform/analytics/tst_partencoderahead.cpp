/*
 * Checks that a body encoded in advance is handed over only for the records it was started with.
 * Each row starts one job per listed name, then takes with a freshly built part, so a match rests
 * on equal contents, not on the same vector. BatchEncoder's direct result is the reference.
 */
#include "platform/analytics/BatchEncoder.h"
#include "platform/analytics/PartEncoderAhead.h"

#include <QtTest>

using platform::analytics::BatchEncoder;
using platform::analytics::PartEncoderAhead;

namespace {

// Equal names give equal records, and different names differ in all 30.
std::vector<std::string> part(const QString &name)
{
    std::vector<std::string> records;
    for (int i = 0; i < 30; ++i)
        records.push_back("{\"part\":\"" + name.toStdString() + "\",\"i\":" + std::to_string(i) + "}");
    return records;
}

} // namespace

class tst_PartEncoderAhead : public QObject
{
    Q_OBJECT

private slots:
    void takeMatchesRecords_data();
    void takeMatchesRecords();
};

void tst_PartEncoderAhead::takeMatchesRecords_data()
{
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<QString>("taken");
    QTest::addColumn<bool>("usable");

    QTest::newRow("nothing-started") << QStringList() << QStringLiteral("a") << false;
    QTest::newRow("same-records") << QStringList{"a"} << QStringLiteral("a") << true;
    QTest::newRow("other-records") << QStringList{"a"} << QStringLiteral("b") << false;
    QTest::newRow("newer-job-replaces") << QStringList{"a", "b"} << QStringLiteral("b") << true;
    // Starting b displaces a, so taking a fails although it was started.
    QTest::newRow("older-job-gone") << QStringList{"a", "b"} << QStringLiteral("a") << false;
}

void tst_PartEncoderAhead::takeMatchesRecords()
{
    QFETCH(QStringList, started);
    QFETCH(QString, taken);
    QFETCH(bool, usable);

    PartEncoderAhead ahead;
    for (const QString &name : started)
        ahead.start(part(name));
    // The marker shows that a refused take leaves body alone: expected then keeps the same text.
    std::string body = "untouched";
    QCOMPARE(ahead.take(part(taken), body), usable);
    std::string expected = "untouched";
    if (usable)
        QVERIFY(BatchEncoder::encode(part(taken), expected));
    QCOMPARE(QByteArray::fromStdString(body), QByteArray::fromStdString(expected));
    // A job is taken once.
    QVERIFY(!ahead.take(part(taken), body));
}

QTEST_GUILESS_MAIN(tst_PartEncoderAhead)
#include "tst_partencoderahead.moc"
