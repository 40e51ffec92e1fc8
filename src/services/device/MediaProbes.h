#pragma once

#include <QObject>
#include <QString>

namespace device {

// Camera and microphone checks for the UI. A permission here means that the
// device can be opened and used: the requests open the device and report a
// failure as a short Chinese notice through uiTip; they report nothing when
// the device works.
class MediaProbes final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MediaProbes)

public:
    explicit MediaProbes(QObject *parent = nullptr);

    // Always 1: the desktop asks no permission for a camera.
    int checkCameraPermission() const;
    // Opens the first camera. It is released after an error, or once it has
    // started, which is all the check needs.
    void requestCameraPermission();

    // 1 when a recorder could record on this machine's default input.
    int checkMicrophonePermission();
    // Records 100 ms into testRecordingPath() with a recorder of its own.
    void requestMicrophonePermission();

    static QString testRecordingPath();

signals:
    void uiTip(QString str);
};

} // namespace device
