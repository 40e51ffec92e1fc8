#pragma once

#include "services/speech/RecorderBackend.h"

namespace recorder {

// Opens the first camera as a child of `parent` and releases it after an
// error, or once it has started, which is all the check needs.
class CameraProbe final
{
public:
    CameraProbe() = delete;

    static void start(QObject *parent, const std::function<void(speech::CameraOutcome)> &report);
};

} // namespace recorder
