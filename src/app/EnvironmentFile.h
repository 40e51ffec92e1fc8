#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace app {

// The environment file of the data folder ("NAME:value" lines), and what of
// it the host takes. A deployment without content keys takes every line with
// exactly one colon, as it always has. With content keys configured the data
// folder is not trusted with the host's configuration: only the graphics
// variables and the browser flags are taken, the flags only when each one is
// on the allow-list below, and every line that is not taken is named in
// refused.
//
// Browser flags allowed then: those of the default line
// (--ignore-gpu-blacklist, --autoplay-policy=no-user-gesture-required,
// --disable-web-security, --enable-quic, --no-sandbox for a host running as
// root) and the rendering flags --ignore-gpu-blocklist, --disable-gpu,
// --disable-gpu-compositing, --disable-gpu-rasterization,
// --enable-gpu-rasterization, --enable-webgl-software-rendering,
// --disable-software-rasterizer, --use-gl=<name>, --use-angle=<name>,
// --force-device-scale-factor=<number>. A line with any other flag is
// refused whole, and the default line applies instead.
//
// With browser/webSecurity on, --disable-web-security is taken out of
// whatever flags apply, with or without keys.
class EnvironmentFile final
{
public:
    struct Rules
    {
        bool restricted = false;  // content keys are configured
        bool webSecurity = false; // browser/webSecurity
        bool runsAsRoot = false;
    };

    struct Outcome
    {
        QList<QPair<QByteArray, QByteArray>> variables; // to set, in order
        QStringList refused;                            // each with why
        QStringList notes;                              // changes made to a taken line
    };

    static Outcome read(const QString &text, const QString &defaultText, const Rules &rules);

    // Whether one browser flag may come from the data folder.
    static bool flagAllowed(const QString &flag, bool runsAsRoot);
    // The flags with --disable-web-security taken out.
    static QString withWebSecurity(const QString &flags);
};

} // namespace app
