/*
 * Checks three ways of counting capture devices, each fed with literal input so that no sound
 * hardware is needed: the text of ALSA's PCM list, the names of ALSA device nodes, and
 * PulseAudio's source list as JSON. Each test function runs once per row of its _data() partner,
 * which supplies the input and the expected count.
 */
#include "services/speech/CaptureDevices.h"

#include <QtTest>

using speech::CaptureDevices;

class tst_CaptureDevices : public QObject
{
    Q_OBJECT

private slots:
    void alsaCaptureCount_data();
    void alsaCaptureCount();
    void alsaNodeCaptureCount_data();
    void alsaNodeCaptureCount();
    void pulseSourceCount_data();
    void pulseSourceCount();
};

void tst_CaptureDevices::alsaCaptureCount_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("no-cards") << QString() << 0;
    // Two of the four lines have a capture part, 00-00 and 02-00, so the count is 2. A device that
    // also plays back still counts.
    QTest::newRow("laptop") << QStringLiteral("00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1\n"
                                              "00-01: ALC892 Digital : ALC892 Digital : playback 1\n"
                                              "01-03: HDMI 0 : HDMI 0 : playback 1\n"
                                              "02-00: USB Audio : USB Audio : capture 1\n")
                            << 2;
    QTest::newRow("playback-only") << QStringLiteral("00-03: HDMI 0 : HDMI 0 : playback 1\n"
                                                     "00-07: HDMI 1 : HDMI 1 : playback 1\n")
                                   << 0;
    // The word alone isn't enough: a device with zero capture substreams can't record and adds
    // nothing.
    QTest::newRow("no-capture-substreams") << QStringLiteral("00-00: Loop : Loop : playback 1 : capture 0\n") << 0;
    // Devices are counted, not substreams, so "capture 8" adds 1. The line also has no newline at
    // its end and must still be read.
    QTest::newRow("several-substreams") << QStringLiteral("00-00: Loopback PCM : Loopback PCM : playback 8 : capture 8")
                                        << 1;
    // Here "capture 1" is the device's name, and the only stream field is playback.
    QTest::newRow("name-says-capture") << QStringLiteral("00-00: capture 1 : capture 1 : playback 1\n") << 0;
}

void tst_CaptureDevices::alsaCaptureCount()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QCOMPARE(CaptureDevices::alsaCaptureCount(text), count);
}

void tst_CaptureDevices::alsaNodeCaptureCount_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << QStringList() << 0;
    // Only pcmC0D0c counts: the final c marks a capture node and p a playback node.
    QTest::newRow("card") << QStringList{"by-path", "controlC0", "pcmC0D0c", "pcmC0D0p", "pcmC0D3p", "timer"} << 1;
    QTest::newRow("playback-only") << QStringList{"controlC0", "pcmC0D0p", "seq"} << 0;
    QTest::newRow("two-cards") << QStringList{"pcmC0D0c", "pcmC1D0c", "pcmC1D1p"} << 2;
    // The whole name has to match: these have an extra last character, an extra first one, and no
    // card number.
    QTest::newRow("look-alikes") << QStringList{"pcmC0D0cx", "xpcmC0D0c", "pcmCD0c"} << 0;
}

void tst_CaptureDevices::alsaNodeCaptureCount()
{
    QFETCH(QStringList, names);
    QFETCH(int, count);
    QCOMPARE(CaptureDevices::alsaNodeCaptureCount(names), count);
}

void tst_CaptureDevices::pulseSourceCount_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("count");
    // As pactl 16 prints them: a null sink's monitor and a source over it.
    const QByteArray monitor = R"({"index":0,"name":"kestrin_null.monitor","description":"Monitor of Null Output",
        "driver":"module-null-sink.c","monitor_source":"kestrin_null","flags":["DECIBEL_VOLUME","LATENCY"]})";
    const QByteArray remapped = R"({"index":1,"name":"kestrin_mic","description":"Remapped Monitor of Null Output",
        "driver":"module-remap-source.c","monitor_source":"","flags":["DECIBEL_VOLUME","LATENCY"]})";
    QTest::newRow("monitor-only") << "[" + monitor + "]" << 0;
    // The second source has an empty monitor_source, so it counts although its description speaks
    // of a monitor.
    QTest::newRow("monitor-and-source") << "[" + monitor + "," + remapped + "]" << 1;
    QTest::newRow("no-sources") << QByteArray("[]") << 0;
    // In this form "n/a" marks a source that monitors no sink, so only "mic" counts.
    QTest::newRow("documented-field") << QByteArray(R"([{"name":"a.monitor","monitor_of_sink":"a"},
        {"name":"mic","monitor_of_sink":"n/a"}])") << 1;
    QTest::newRow("nameless-entry") << QByteArray(R"([{"index":3}])") << 0;
    // Input that isn't a JSON list gives -1, which keeps "could not tell" apart from the 0 of an
    // empty list.
    QTest::newRow("not-json") << QByteArray("Connection failure: Connection refused") << -1;
    QTest::newRow("not-a-list") << QByteArray(R"({"name":"mic"})") << -1;
}

void tst_CaptureDevices::pulseSourceCount()
{
    QFETCH(QByteArray, json);
    QFETCH(int, count);
    QCOMPARE(CaptureDevices::pulseSourceCount(json), count);
}

QTEST_GUILESS_MAIN(tst_CaptureDevices)
#include "tst_capturedevices.moc"
