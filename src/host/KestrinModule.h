#pragma once

#include <QString>

class QObject;

namespace host {

// The "Kestrin 1.0" QML module: the script objects as typed singletons, so
// that `import Kestrin 1.0` gives editors and qmllint the members of
// Kestrin.Bridge and Kestrin.Recorder. The singletons are the very objects of
// the context properties "ztutil" and "MyAudioRecorder": a script may use
// either name and sees the same state and signals.
class KestrinModule final
{
public:
    static const char *uri();           // "Kestrin"
    static QString bridgeTypeName();    // "Bridge"
    static QString recorderTypeName();  // "Recorder"

    // Registers both objects; they must outlive every engine that uses them
    // (the engine neither owns nor deletes them).
    static void registerSingletons(QObject *bridge, QObject *recorder);
};

} // namespace host
