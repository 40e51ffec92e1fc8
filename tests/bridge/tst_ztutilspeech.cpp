// The bridge's speech members: requests before the service exists, and the
// relays of the service's signals.

#include "TestAudio.h"
#include "bridge/ZTUtil.h"

#include <QtTest>

class tst_ZTUtilSpeech : public QObject
{
    Q_OBJECT

private slots:
    void requestsBeforeTheServiceDoNothing();
    void initFailureIsRelayedOnce();

private:
    TestAudio m_audio;
};

void tst_ZTUtilSpeech::requestsBeforeTheServiceDoNothing()
{
    bridge::ZTUtil bridge;
    QSignalSpy results(&bridge, &bridge::ZTUtil::sendMscResult);
    QSignalSpy errors(&bridge, &bridge::ZTUtil::sendMscError);
    QSignalSpy initFailures(&bridge, &bridge::ZTUtil::sendMscInitFailed);
    bridge.startMsc(1000);
    bridge.stopMsc();
    QTest::qWait(50);
    QVERIFY(results.isEmpty());
    QVERIFY(errors.isEmpty());
    QVERIFY(initFailures.isEmpty());
}

void tst_ZTUtilSpeech::initFailureIsRelayedOnce()
{
    // The service of the process is made from the settings: here a library
    // that is not there, so logging in fails on the worker and the failure
    // reaches the bridge through the event loop.
    m_audio.applyToProcess(m_audio.alsaWithoutDevices());
    qputenv("KESTRIN_SETTINGS", QFile::encodeName(m_audio.folder() + QStringLiteral("/none.ini")));
    qputenv("KESTRIN_SPEECH_LIBRARY", QFile::encodeName(m_audio.folder() + QStringLiteral("/libmissing.so")));

    bridge::ZTUtil bridge;
    QSignalSpy initFailures(&bridge, &bridge::ZTUtil::sendMscInitFailed);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("speech library not loaded: .*libmissing")));
    QTest::ignoreMessage(QtDebugMsg, "startMscRecogenizer--initFailed:");
    bridge.startMscRecogenizer();
    QVERIFY(initFailures.wait());
    QCOMPARE(initFailures.size(), 1);

    // A second start-up call tries again, and its failure is relayed once,
    // not once per connection made.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("speech library not loaded: .*libmissing")));
    QTest::ignoreMessage(QtDebugMsg, "startMscRecogenizer--initFailed:");
    bridge.startMscRecogenizer();
    QVERIFY(initFailures.wait());
    QCoreApplication::processEvents();
    QCOMPARE(initFailures.size(), 2);
    bridge.startMsc(1000);
    bridge.stopMsc();
}

QTEST_GUILESS_MAIN(tst_ZTUtilSpeech)
#include "tst_ztutilspeech.moc"
