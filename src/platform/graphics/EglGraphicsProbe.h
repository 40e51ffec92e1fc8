#pragma once

#include "platform/graphics/GraphicsProbe.h"

#include <QByteArray>
#include <QString>

namespace platform {

// Linux: asks EGL (loaded at run time, like the system graphics library is on
// Windows) for an OpenGL context without a window and reads its renderer.
//
// Loading EGL pulls in the whole driver stack (Mesa, and LLVM for its
// software rasteriser), which costs tens of milliseconds. A machine without a
// GPU device node has nothing to find, so the probe answers "no hardware"
// there without loading anything.
class EglGraphicsProbe final : public GraphicsProbe
{
public:
    explicit EglGraphicsProbe(QByteArray library = QByteArrayLiteral("libEGL.so.1"),
                              QString deviceFolder = QStringLiteral("/dev"));
    Result probe() override;

    // Whether a GL_RENDERER string names a software rasteriser.
    static bool isSoftwareRenderer(const QByteArray &renderer);

    // Whether the device folder holds a GPU device a driver could use: a DRM
    // render node (dri/renderD*), or the device of NVIDIA's own driver
    // (nvidia0, ...), which older set-ups have without a render node.
    static bool hasGpuDevice(const QString &deviceFolder);

private:
    QByteArray m_library;
    QString m_deviceFolder;
};

} // namespace platform
