#pragma once

#include <QString>

namespace app {

// Values that differ per deployment (credentials, service addresses) and so
// have no literal in the code. They come from kestrin.ini beside the
// executable, or the file named by KESTRIN_SETTINGS, and each key can be
// overridden by the environment variable KESTRIN_<SECTION>_<KEY>.
class DeploymentSettings final
{
public:
    // Reads "section/key"; an empty string when it is set nowhere.
    static QString value(const QString &key);

    // The file the settings come from (whether or not it exists).
    static QString filePath();

    // Name of the environment variable that overrides key, e.g. "oss/keySecret"
    // -> "KESTRIN_OSS_KEYSECRET".
    static QByteArray environmentName(const QString &key);
};

} // namespace app
