#pragma once

#include <memory>

namespace platform {

// Answers the one question start-up asks of the graphics driver: can the
// machine render with hardware acceleration, or must the UI fall back to
// software rendering?
class GraphicsProbe
{
public:
    enum class Outcome {
        LibraryMissing,    // the graphics library cannot be loaded
        EntryPointMissing, // it loaded but lacks its entry point
        NoObject,          // the entry point could not create its top object
        Capabilities,      // capabilities were read (see hardwareTransformAndLighting)
    };

    struct Result
    {
        Outcome outcome = Outcome::LibraryMissing;
        // Hardware vertex transform and lighting: a real GPU. A software
        // rasteriser, or a capability query that failed, counts as false.
        bool hardwareTransformAndLighting = false;
        bool libraryLoaded = false;
    };

    virtual ~GraphicsProbe() = default;

    // Loads the library, asks, and unloads it again.
    virtual Result probe() = 0;

    // The implementation for this platform.
    static std::unique_ptr<GraphicsProbe> create();
};

} // namespace platform
