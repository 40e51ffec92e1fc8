/*
 * Finds out whether OpenGL ES runs on real graphics hardware, without linking to EGL. probe first
 * looks for GPU device nodes and, if there are some, loads the EGL library, resolves its entry
 * points, initializes a display and makes a small ES 2 context current, just to read the
 * renderer's name. isSoftwareRenderer then judges that name. Each stage that cannot go on ends the
 * probe with its own outcome, while failures after the display is initialized still count as an
 * answer: no hardware support.
 */
#include "platform/graphics/EglGraphicsProbe.h"

#include <QDir>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <dlfcn.h>

#include <cstring>

namespace platform {

namespace {

using GetProcAddress = void *(*)(const char *);
using GetDisplay = EGLDisplay (*)(EGLNativeDisplayType);
using GetPlatformDisplay = EGLDisplay (*)(EGLenum, void *, const EGLint *);
using Initialize = EGLBoolean (*)(EGLDisplay, EGLint *, EGLint *);
using Terminate = EGLBoolean (*)(EGLDisplay);
using BindApi = EGLBoolean (*)(EGLenum);
using ChooseConfig = EGLBoolean (*)(EGLDisplay, const EGLint *, EGLConfig *, EGLint, EGLint *);
using CreateContext = EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint *);
using DestroyContext = EGLBoolean (*)(EGLDisplay, EGLContext);
using MakeCurrent = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
using QueryString = const char *(*)(EGLDisplay, EGLint);
using GetString = const unsigned char *(*)(unsigned int);

// Argument for glGetString, defined here because only the EGL headers are included.
constexpr unsigned int kGlRenderer = 0x1F01;

// Owns the dlopen handle for the length of one probe. The destructor runs when probe returns,
// after terminate, so no resolved function pointer may be kept beyond that.
struct Library
{
    void *handle = nullptr;
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    // F must match the symbol's real signature, since the cast checks nothing. An absent symbol
    // gives null, which the caller has to test for.
    template<typename F>
    F resolve(const char *name) const
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

} // namespace

std::unique_ptr<GraphicsProbe> GraphicsProbe::create()
{
    return std::make_unique<EglGraphicsProbe>();
}

EglGraphicsProbe::EglGraphicsProbe(QByteArray library, QString deviceFolder)
    : m_library(std::move(library))
    , m_deviceFolder(std::move(deviceFolder))
{
}

// Looks at names only and opens no device. For example dri/renderD128 or nvidia0 counts, while
// nvidiactl does not, because a digit must follow "nvidia".
bool EglGraphicsProbe::hasGpuDevice(const QString &deviceFolder)
{
    // Device nodes are "system" entries; plain files stand in for them in tests.
    const QDir::Filters kinds = QDir::System | QDir::Files;
    const QDir devices(deviceFolder);
    const QDir dri(devices.filePath(QStringLiteral("dri")));
    return !dri.entryList({QStringLiteral("renderD*")}, kinds).isEmpty()
        || !devices.entryList({QStringLiteral("nvidia[0-9]*")}, kinds).isEmpty();
}

// Matches substrings of the lower-cased name, so "llvmpipe (LLVM 15)" is found through "llvmpipe".
// The short entry "swr" also covers "swrast".
bool EglGraphicsProbe::isSoftwareRenderer(const QByteArray &renderer)
{
    const QByteArray lower = renderer.toLower();
    static const char *const software[] = {"llvmpipe", "softpipe", "software rasterizer", "swrast", "swr",
                                           "lavapipe"};
    for (const char *name : software) {
        if (lower.contains(name))
            return true;
    }
    // A driver that gives no name is treated as software, so hardware is reported only on positive
    // evidence.
    return renderer.isEmpty();
}

GraphicsProbe::Result EglGraphicsProbe::probe()
{
    Result result;
    if (!hasGpuDevice(m_deviceFolder)) {
        // Nothing to ask: the capabilities are known to hold no hardware.
        result.outcome = Outcome::Capabilities;
        return result;
    }
    Library egl;
    egl.handle = dlopen(m_library.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!egl.handle) {
        result.outcome = Outcome::LibraryMissing;
        return result;
    }
    // Set before the entry points are checked, so a result of EntryPointMissing or NoObject still
    // shows that the library was found.
    result.libraryLoaded = true;

    const auto getProcAddress = egl.resolve<GetProcAddress>("eglGetProcAddress");
    const auto getDisplay = egl.resolve<GetDisplay>("eglGetDisplay");
    const auto initialize = egl.resolve<Initialize>("eglInitialize");
    const auto terminate = egl.resolve<Terminate>("eglTerminate");
    const auto bindApi = egl.resolve<BindApi>("eglBindAPI");
    const auto chooseConfig = egl.resolve<ChooseConfig>("eglChooseConfig");
    const auto createContext = egl.resolve<CreateContext>("eglCreateContext");
    const auto destroyContext = egl.resolve<DestroyContext>("eglDestroyContext");
    const auto makeCurrent = egl.resolve<MakeCurrent>("eglMakeCurrent");
    const auto queryString = egl.resolve<QueryString>("eglQueryString");
    // All ten are required before the first call, so the code below can use them without testing
    // each one.
    if (!getProcAddress || !getDisplay || !initialize || !terminate || !bindApi || !chooseConfig
        || !createContext || !destroyContext || !makeCurrent || !queryString) {
        result.outcome = Outcome::EntryPointMissing;
        return result;
    }

    // Prefer a display that needs no window system (works headless and under
    // any platform plugin); fall back to the default display.
    EGLDisplay display = EGL_NO_DISPLAY;
    // Asking without a display returns the client extensions; an EGL that lacks this query returns
    // null, hence the test below.
    const char *clientExtensions = queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (clientExtensions && std::strstr(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        if (const auto getPlatformDisplay =
                reinterpret_cast<GetPlatformDisplay>(getProcAddress("eglGetPlatformDisplayEXT")))
            display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    EGLint major = 0;
    EGLint minor = 0;
    // The fallback covers both cases: no surfaceless display was obtained, or there was one but it
    // failed to initialize.
    if (display == EGL_NO_DISPLAY || !initialize(display, &major, &minor)) {
        display = getDisplay(EGL_DEFAULT_DISPLAY);
        if (display == EGL_NO_DISPLAY || !initialize(display, &major, &minor)) {
            result.outcome = Outcome::NoObject;
            return result;
        }
    }

    // From here on the capabilities count as read; a step that fails leaves
    // them without hardware support.
    result.outcome = Outcome::Capabilities;
    const auto getString = reinterpret_cast<GetString>(getProcAddress("glGetString"));
    // eglCreateContext makes a context for the currently bound API, so ES has to be bound before
    // it is called.
    bindApi(EGL_OPENGL_ES_API);
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configCount = 0;
    // eglChooseConfig can succeed with no match, so the count is tested as well before config is
    // used.
    if (getString && chooseConfig(display, configAttributes, &config, 1, &configCount) && configCount > 0) {
        const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context = createContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        if (context != EGL_NO_CONTEXT) {
            // No surface is needed, as nothing is drawn; glGetString only requires a current
            // context. If the driver refuses this, the hardware flag is not set.
            if (makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                const unsigned char *renderer = getString(kGlRenderer);
                const QByteArray name = renderer ? QByteArray(reinterpret_cast<const char *>(renderer)) : QByteArray();
                result.hardwareTransformAndLighting = !isSoftwareRenderer(name);
                // Released before destroyContext, because EGL puts off destroying a context that
                // is still current.
                makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            destroyContext(display, context);
        }
    }
    // Ends the display connection while the library is still loaded; egl unloads it on return.
    terminate(display);
    return result;
}

} // namespace platform
