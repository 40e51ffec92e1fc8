#include "services/device/MediaProbes.h"

#include "services/speech/MultimediaModule.h"
#include "services/speech/SimpleAudioRecorder.h"

#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace device {

namespace {

constexpr int kTestRecordingMs = 100;

} // namespace

MediaProbes::MediaProbes(QObject *parent)
    : QObject(parent)
{
}

int MediaProbes::checkCameraPermission() const
{
    return 1;
}

void MediaProbes::requestCameraPermission()
{
    // The camera is opened by the recorder module, a child of this object.
    const QPointer<MediaProbes> self(this);
    const auto report = [self](speech::CameraOutcome outcome) {
        if (!self)
            return;
        emit self->uiTip(outcome == speech::CameraOutcome::NoCamera ? QStringLiteral("未找到摄像头设备")
                                                                     : QStringLiteral("摄像头权限被拒绝或设备不可用"));
    };
    QString why;
    if (!speech::MultimediaModule::probeCamera(this, report, &why)) {
        qWarning("MediaProbes: the camera cannot be checked: %s", qPrintable(why));
        emit uiTip(QStringLiteral("摄像头权限被拒绝或设备不可用"));
    }
}

int MediaProbes::checkMicrophonePermission()
{
    speech::SimpleAudioRecorder recorder;
    return recorder.isCanUse() ? 1 : 0;
}

void MediaProbes::requestMicrophonePermission()
{
    auto *recorder = new speech::SimpleAudioRecorder(this);
    // Set when a handler has released the recorder, which must then not be
    // touched again even before its deferred deletion has run.
    const auto released = std::make_shared<bool>(false);
    connect(recorder, &speech::SimpleAudioRecorder::recorderError, this, [this, recorder, released](const QString &error) {
        emit uiTip(QStringLiteral("麦克风权限被拒绝或设备不可用: ") + error);
        *released = true;
        recorder->deleteLater();
    });
    connect(recorder, &speech::SimpleAudioRecorder::authrizeMicphoneRet, this, [this, recorder, released](bool granted) {
        emit uiTip(granted ? QStringLiteral("麦克风权限已获得") : QStringLiteral("麦克风权限被拒绝"));
        *released = true;
        recorder->deleteLater();
    });
    recorder->record(testRecordingPath());
    QTimer::singleShot(kTestRecordingMs, this, [recorder, released] {
        if (!*released)
            recorder->stop();
    });
}

QString MediaProbes::testRecordingPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/temp_audio_test.wav");
}

} // namespace device
