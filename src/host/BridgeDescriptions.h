#pragma once

#include <QString>

namespace host {

// What each script member does, in a sentence or two: the one source of the
// behaviour text of docs/bridge.md (kestrin-host --dump-api). Keyed by the
// script object's name and the member's name ("ztutil.readString").
class BridgeDescriptions final
{
public:
    // Empty when the member has no text (a test keeps that from happening).
    static QString of(const QString &object, const QString &member);
    // Whether the host never emits this signal (it is declared for scripts).
    static bool neverEmitted(const QString &object, const QString &member);
};

} // namespace host
