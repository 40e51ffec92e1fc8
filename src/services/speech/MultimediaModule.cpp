/*
 * Loads the recorder library on first use and reaches its recorder and camera code through two
 * functions looked up by name. Both entry points first pass through ensureLoaded, which fills one
 * process-wide record under its mutex. After a successful load the function pointers no longer
 * change, so they are called without the lock. A folder set after that load has no effect.
 */
#include "services/speech/MultimediaModule.h"

#include "base/Folders.h"

#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

namespace speech {

namespace {

struct ModuleState
{
    QMutex mutex;
    QString folder;
    // Loaded once and never unloaded: the objects it made, and the
    // libraries it brought in, are used for the rest of the process.
    QLibrary *library = nullptr;
    CreateRecorderBackend createRecorder = nullptr;
    ProbeCamera probeCamera = nullptr;
};

ModuleState &state()
{
    static ModuleState instance;
    return instance;
}

// Loads the module unless it is loaded; false with the cause in `error`.
bool ensureLoaded(QString *error)
{
    ModuleState &module = state();
    QMutexLocker lock(&module.mutex);
    if (module.library)
        return true;
    const QString folder = module.folder.isEmpty() ? base::Folders::applicationFolder() : module.folder;
    auto library = std::make_unique<QLibrary>(folder + QLatin1Char('/') + MultimediaModule::libraryName());
    const auto create = reinterpret_cast<CreateRecorderBackend>(library->resolve("kestrinCreateRecorderBackend"));
    const auto probe = reinterpret_cast<ProbeCamera>(library->resolve("kestrinProbeCamera"));
    // Resolving a symbol also loads the library, so a missing file and a missing function both end
    // here. The record is left untouched, so the next call tries again, with whatever folder is
    // set by then.
    if (!create || !probe) {
        const QString cause = library->errorString();
        qWarning("recorder module: cannot be loaded: %s", qPrintable(cause));
        if (error)
            *error = cause;
        return false;
    }
    qInfo("recorder module: loaded from %s", qPrintable(library->fileName()));
    module.createRecorder = create;
    module.probeCamera = probe;
    module.library = library.release();
    return true;
}

} // namespace

std::unique_ptr<RecorderBackend> MultimediaModule::createRecorder(QObject *parent, QString *error)
{
    if (!ensureLoaded(error))
        return nullptr;
    std::unique_ptr<RecorderBackend> backend(state().createRecorder(parent));
    if (!backend && error)
        *error = QStringLiteral("the recorder module made no recorder");
    return backend;
}

bool MultimediaModule::probeCamera(QObject *parent, const std::function<void(CameraOutcome)> &report, QString *error)
{
    if (!ensureLoaded(error))
        return false;
    // True means only that the probe was called; its outcome is left to the report callback.
    state().probeCamera(parent, report);
    return true;
}

void MultimediaModule::setFolder(const QString &folder)
{
    ModuleState &module = state();
    QMutexLocker lock(&module.mutex);
    module.folder = folder;
}

QString MultimediaModule::libraryName()
{
    // Bare name: QLibrary tries the platform's prefix and suffix, such as libkestrin_recorder.so
    // on Linux.
    return QStringLiteral("kestrin_recorder");
}

} // namespace speech
