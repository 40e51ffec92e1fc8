#pragma once

#include "services/speech/RecorderBackend.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace speech {

// Qt Multimedia, and what its back ends bring in (GStreamer, the sound
// server's client), is used by the voice recorder and the camera check
// only, so the host does not map it at start: it lives in the recorder
// module (libkestrin_recorder.so beside the executable), loaded with
// QLibrary the first time a recorder is configured or the camera is
// checked, and kept loaded from then on. A module that cannot be loaded is
// an error with its cause, logged once, and asked again at the next use.
class MultimediaModule final
{
public:
    MultimediaModule() = delete;

    // A recorder back end whose media object is a child of `parent`, or
    // null with the cause in `error`.
    static std::unique_ptr<RecorderBackend> createRecorder(QObject *parent, QString *error);
    // Opens the first camera (a child of `parent` until it is done) and
    // reports a failure through `report`; false with the cause in `error`
    // when the module cannot be loaded.
    static bool probeCamera(QObject *parent, const std::function<void(CameraOutcome)> &report, QString *error);

    // The folder the module is looked for in: the application's folder,
    // unless set (tests run from a folder of their own).
    static void setFolder(const QString &folder);
    static QString libraryName();
};

} // namespace speech
