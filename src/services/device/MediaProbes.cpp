#include "services/device/MediaProbes.h"

#include "services/speech/SimpleAudioRecorder.h"

#include <QCamera>
#include <QCameraInfo>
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
    const QList<QCameraInfo> cameras = QCameraInfo::availableCameras();
    if (cameras.isEmpty()) {
        emit uiTip(QStringLiteral("未找到摄像头设备"));
        return;
    }
    auto *camera = new QCamera(cameras.constFirst(), this);
    connect(camera, QOverload<QCamera::Error>::of(&QCamera::error), this, [this, camera](QCamera::Error error) {
        if (error == QCamera::CameraError)
            emit uiTip(QStringLiteral("摄像头权限被拒绝或设备不可用"));
        camera->deleteLater();
    });
    connect(camera, &QCamera::statusChanged, this, [camera](QCamera::Status status) {
        // The camera opened: nothing more to learn, and it should not stay on.
        if (status == QCamera::ActiveStatus) {
            camera->stop();
            camera->deleteLater();
        }
    });
    camera->start();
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
