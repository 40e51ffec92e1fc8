#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct QMetaObject;

namespace host {

// The reference of the two script objects, "ztutil" (ZTUtil) and
// "MyAudioRecorder" (SimpleAudioRecorder), read from their meta-objects, so
// it is exactly what the scripts can reach: invokable methods and public
// slots with their argument names and types, signals with their parameters,
// properties. One data model gives three forms: JSON, a Markdown page for
// authors and a .qmltypes description for editors that complete members.
class BridgeReference final
{
public:
    // {"objects": [{"name", "className", "methods", "signals", "properties"}]}
    static QJsonObject data();
    static QJsonObject describe(const QString &scriptName, const QMetaObject &metaObject);

    static QByteArray json();
    static QByteArray markdown();
    static QByteArray qmlTypes();

    // One of the three by format name ("json", "markdown", "qmltypes"); empty
    // for an unknown name.
    static QByteArray render(const QString &format);
};

} // namespace host
