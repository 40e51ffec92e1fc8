// Loaded by the host with QLibrary before the application object exists,
// for a UI that uses the embedded browser: the browser's shared OpenGL
// context is set up by its own initialisation, as it must be before the
// application object.
#include <QtWebEngine>

extern "C" Q_DECL_EXPORT void kestrinInitialiseBrowser()
{
    QtWebEngine::initialize();
}
