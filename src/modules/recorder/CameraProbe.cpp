#include "modules/recorder/CameraProbe.h"

#include <QCamera>
#include <QCameraInfo>

namespace recorder {

void CameraProbe::start(QObject *parent, const std::function<void(speech::CameraOutcome)> &report)
{
    const QList<QCameraInfo> cameras = QCameraInfo::availableCameras();
    if (cameras.isEmpty()) {
        report(speech::CameraOutcome::NoCamera);
        return;
    }
    auto *camera = new QCamera(cameras.constFirst(), parent);
    QObject::connect(camera, QOverload<QCamera::Error>::of(&QCamera::error), camera,
                     [report, camera](QCamera::Error error) {
                         if (error == QCamera::CameraError)
                             report(speech::CameraOutcome::Failed);
                         camera->deleteLater();
                     });
    QObject::connect(camera, &QCamera::statusChanged, camera, [camera](QCamera::Status status) {
        // The camera opened: nothing more to learn, and it should not stay on.
        if (status == QCamera::ActiveStatus) {
            camera->stop();
            camera->deleteLater();
        }
    });
    camera->start();
}

} // namespace recorder
