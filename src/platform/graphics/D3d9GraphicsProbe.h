#pragma once

#include "platform/graphics/GraphicsProbe.h"

#include <string>

namespace platform {

// Windows: loads Direct3D 9 (d3d9.dll from the system folder, or the file
// given) with LoadLibraryW, creates its top object with Direct3DCreate9 and
// reads the default adapter's capabilities for the hardware device: a
// hardware vertex transform and lighting unit is a real GPU.
class D3d9GraphicsProbe final : public GraphicsProbe
{
public:
    // An empty library means the system's d3d9.dll.
    explicit D3d9GraphicsProbe(std::wstring library = std::wstring());
    Result probe() override;

private:
    std::wstring m_library;
};

} // namespace platform
