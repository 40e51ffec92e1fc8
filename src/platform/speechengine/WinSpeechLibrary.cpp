/*
 * Loads a speech library from an absolute path and fills a table of function pointers from its
 * ordinals. A load first drops the previous library and clears the table and the error, then
 * checks the path, loads the module and looks up the operations. The module and table are stored
 * only once every lookup has succeeded, so after a failure the table is empty and the reason and
 * error code are set.
 */
#include "platform/speechengine/WinSpeechLibrary.h"

#include <windows.h>

namespace platform {

namespace {

std::string toUtf8(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    // The first call only measures. The length is passed explicitly, so no terminating null is
    // counted or written.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::string systemMessage(DWORD error)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and writes its address into the variable,
    // hence the cast of a pointer to a pointer; LocalFree must release it.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = length && text ? std::wstring(text, length) : std::wstring();
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split the reason the text is built into.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return "error " + std::to_string(error) + (message.empty() ? std::string() : ": " + toUtf8(message));
}

// "C:\x" and "\\server\x" pass; "C:x" and "\x" do not, as they depend on the current folder or
// drive.
bool isAbsolute(const std::wstring &path)
{
    const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool share = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && path[0] == path[1];
    return drive || share;
}

template<typename Function>
bool resolve(HMODULE module, Function &slot, WORD ordinal)
{
    slot = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
    return slot != nullptr;
}

} // namespace

WinSpeechLibrary::~WinSpeechLibrary()
{
    if (m_module)
        FreeLibrary(static_cast<HMODULE>(m_module));
}

bool WinSpeechLibrary::load(const std::wstring &path)
{
    // Pointers copied from engine() before a second load are dead from here on, even if the new
    // load fails.
    if (m_module)
        FreeLibrary(static_cast<HMODULE>(m_module));
    m_module = nullptr;
    m_engine = SpeechEngine();
    m_error = 0;
    m_why.clear();
    if (!isAbsolute(path)) {
        m_error = ERROR_INVALID_PARAMETER;
        m_why = "not an absolute path: " + toUtf8(path);
        return false;
    }
    // No "cannot find the file" box from the system when it is missing.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // This flag has the system look for dependencies beside the library, and is defined only for
    // absolute paths, hence the check above.
    const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Read before SetErrorMode, since a further system call may overwrite the last error.
    m_error = module ? 0 : GetLastError();
    SetErrorMode(previousMode);
    if (!module) {
        m_why = "cannot load " + toUtf8(path) + ": " + systemMessage(m_error);
        return false;
    }
    // Filled locally, so that a library lacking an operation leaves m_engine empty.
    SpeechEngine engine;
    const struct
    {
        bool resolved;
        WORD ordinal;
    } operations[] = {
        {resolve(module, engine.login, 1), 1},         {resolve(module, engine.logout, 2), 2},
        {resolve(module, engine.sessionBegin, 20), 20}, {resolve(module, engine.sessionEnd, 21), 21},
        {resolve(module, engine.audioWrite, 23), 23},   {resolve(module, engine.resultGet, 24), 24},
    };
    for (const auto &operation : operations) {
        if (!operation.resolved) {
            m_error = ERROR_PROC_NOT_FOUND;
            m_why = toUtf8(path) + " lacks ordinal " + std::to_string(operation.ordinal);
            // m_module is not set yet, so the destructor will not free this module a second time.
            FreeLibrary(module);
            return false;
        }
    }
    m_module = module;
    m_engine = engine;
    return true;
}

} // namespace platform
