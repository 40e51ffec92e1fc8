#pragma once

#include "platform/graphics/GraphicsProbe.h"

#include <QByteArray>

namespace platform {

// Linux: asks EGL (loaded at run time, like the system graphics library is on
// Windows) for an OpenGL context without a window and reads its renderer.
class EglGraphicsProbe final : public GraphicsProbe
{
public:
    explicit EglGraphicsProbe(QByteArray library = QByteArrayLiteral("libEGL.so.1"));
    Result probe() override;

    // Whether a GL_RENDERER string names a software rasteriser.
    static bool isSoftwareRenderer(const QByteArray &renderer);

private:
    QByteArray m_library;
};

} // namespace platform
