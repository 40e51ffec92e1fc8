// Systems without a graphics probe yet: the library counts as missing, so
// start-up takes the software-rendering path it takes for a machine without
// a driver.
#include "platform/graphics/GraphicsProbe.h"

namespace platform {

namespace {

class UnsupportedGraphicsProbe final : public GraphicsProbe
{
public:
    Result probe() override { return Result(); }
};

} // namespace

std::unique_ptr<GraphicsProbe> GraphicsProbe::create()
{
    return std::make_unique<UnsupportedGraphicsProbe>();
}

} // namespace platform
