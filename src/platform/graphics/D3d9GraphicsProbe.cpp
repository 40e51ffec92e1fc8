#include "platform/graphics/D3d9GraphicsProbe.h"

#include <windows.h>
#include <d3d9.h>

#include <utility>

namespace platform {

namespace {

using Direct3DCreate9Function = IDirect3D9 *(WINAPI *)(UINT);

std::wstring systemLibrary(const wchar_t *name)
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::wstring();
    return std::wstring(folder, length) + L"\\" + name;
}

} // namespace

D3d9GraphicsProbe::D3d9GraphicsProbe(std::wstring library)
    : m_library(std::move(library))
{
}

GraphicsProbe::Result D3d9GraphicsProbe::probe()
{
    Result result;
    // Never a copy beside the program or in the working folder.
    const std::wstring path = m_library.empty() ? systemLibrary(L"d3d9.dll") : m_library;
    // No "cannot find the file" box from the system when it is missing.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const HMODULE module = path.empty() ? nullptr : LoadLibraryW(path.c_str());
    SetErrorMode(previousMode);
    if (!module)
        return result;
    result.libraryLoaded = true;
    const auto create = reinterpret_cast<Direct3DCreate9Function>(
        reinterpret_cast<void *>(GetProcAddress(module, "Direct3DCreate9")));
    if (!create) {
        result.outcome = Outcome::EntryPointMissing;
    } else if (IDirect3D9 *direct3d = create(D3D_SDK_VERSION)) {
        result.outcome = Outcome::Capabilities;
        D3DCAPS9 caps{};
        result.hardwareTransformAndLighting =
            SUCCEEDED(direct3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps))
            && (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0;
        direct3d->Release();
    } else {
        result.outcome = Outcome::NoObject;
    }
    FreeLibrary(module);
    return result;
}

std::unique_ptr<GraphicsProbe> GraphicsProbe::create()
{
    return std::make_unique<D3d9GraphicsProbe>();
}

} // namespace platform
