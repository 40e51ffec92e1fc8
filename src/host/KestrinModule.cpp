#include "host/KestrinModule.h"

#include <QQmlEngine>

namespace host {

namespace {
const char kBridge[] = "Bridge";
const char kRecorder[] = "Recorder";
} // namespace

const char *KestrinModule::uri()
{
    return "Kestrin";
}

QString KestrinModule::bridgeTypeName()
{
    return QString::fromLatin1(kBridge);
}

QString KestrinModule::recorderTypeName()
{
    return QString::fromLatin1(kRecorder);
}

void KestrinModule::registerSingletons(QObject *bridge, QObject *recorder)
{
    // Registered once per process: a second registration of the same name
    // would shadow the first for engines created later.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    qmlRegisterSingletonInstance(uri(), 1, 0, kBridge, bridge);
    qmlRegisterSingletonInstance(uri(), 1, 0, kRecorder, recorder);
    qmlRegisterModule(uri(), 1, 0);
}

} // namespace host
