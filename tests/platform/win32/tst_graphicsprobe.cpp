// The Direct3D 9 probe: it loads the library, asks and unloads it, whatever
// the machine has (under Wine without a display there is no hardware
// device to report).
#include "TestProfile.h"

#include "platform/graphics/D3d9GraphicsProbe.h"

#include <gtest/gtest.h>

#include <windows.h>

using platform::D3d9GraphicsProbe;
using Outcome = platform::GraphicsProbe::Outcome;

TEST(D3d9GraphicsProbe, theSystemLibraryAnswersAndIsUnloadedAgain)
{
    const auto result = platform::GraphicsProbe::create()->probe();
    EXPECT_TRUE(result.libraryLoaded);
    EXPECT_TRUE(result.outcome == Outcome::Capabilities || result.outcome == Outcome::NoObject);
    if (result.outcome != Outcome::Capabilities) {
        EXPECT_FALSE(result.hardwareTransformAndLighting);
    }
    EXPECT_EQ(GetModuleHandleW(L"d3d9.dll"), nullptr);
}

TEST(D3d9GraphicsProbe, missingLibraryOrEntryPoint)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    const auto missing = D3d9GraphicsProbe(profile.root() + L"\\d3d9.dll").probe();
    EXPECT_FALSE(missing.libraryLoaded);
    EXPECT_EQ(missing.outcome, Outcome::LibraryMissing);
    EXPECT_FALSE(missing.hardwareTransformAndLighting);

    // A library that loads but is not Direct3D.
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    const auto other = D3d9GraphicsProbe(std::wstring(system, length) + L"\\version.dll").probe();
    EXPECT_TRUE(other.libraryLoaded);
    EXPECT_EQ(other.outcome, Outcome::EntryPointMissing);
    EXPECT_FALSE(other.hardwareTransformAndLighting);
}
