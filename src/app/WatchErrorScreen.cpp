/*
 * Collects the QML errors of a UI load and shows them in a window run by a separate engine. A load
 * begins with startLoad(), gathers errors through addErrors(), and ends in show() when it failed
 * or close() when it succeeded. The engine's existence is the shown state: show() creates it once
 * and afterwards refreshes its data, and close() destroys it together with its window.
 */
#include "app/WatchErrorScreen.h"

#include <QDebug>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <QVariantMap>

namespace app {

namespace {

const char kScreenUrl[] = "qrc:/kestrin-host/WatchErrorScreen.qml";

} // namespace

WatchErrorScreen::WatchErrorScreen(const QString &folder)
    : m_folder(folder)
{
}

// Defaulted here because the header only forward-declares QQmlApplicationEngine, and unique_ptr
// needs the complete type to delete it.
WatchErrorScreen::~WatchErrorScreen() = default;

void WatchErrorScreen::addErrors(const QList<QQmlError> &errors)
{
    m_errors.append(errors);
}

void WatchErrorScreen::startLoad()
{
    m_errors.clear();
}

QVariantList WatchErrorScreen::entries(const QList<QQmlError> &errors, const QString &folder)
{
    QVariantList list;
    for (const QQmlError &error : errors) {
        const QUrl url = error.url();
        // The folder is served as the package's root: qrc:/common/Main.qml
        // is the author's <folder>/common/Main.qml.
        QString file = url.toString();
        // A qrc path starts with a slash, so it is joined as it is: folder /home/ui and
        // qrc:/common/Main.qml give /home/ui/common/Main.qml. Other URLs keep their full text.
        if (url.isLocalFile())
            file = url.toLocalFile();
        else if (url.scheme() == QLatin1String("qrc") && !folder.isEmpty())
            file = folder + url.path();
        list.append(QVariantMap{
            {QStringLiteral("file"), file},
            {QStringLiteral("line"), error.line() > 0 ? QString::number(error.line()) : QStringLiteral("?")},
            {QStringLiteral("cause"), error.description()}});
    }
    // A load can fail without reporting an error. The fallback entry keeps the list from being
    // empty, which show() relies on when it takes the first element.
    if (list.isEmpty()) {
        list.append(QVariantMap{{QStringLiteral("file"), folder + QStringLiteral("/common/Main.qml")},
                                {QStringLiteral("line"), QStringLiteral("?")},
                                {QStringLiteral("cause"), QStringLiteral("no root object was created")}});
    }
    return list;
}

void WatchErrorScreen::show()
{
    const QVariantList list = entries(m_errors, m_folder);
    // The errors themselves are on standard error already.
    const QVariantMap first = list.constFirst().toMap();
    qInfo().noquote() << QStringLiteral("watch: error screen shows %1:%2 (errors in all: %3)")
                             .arg(first.value(QStringLiteral("file")).toString(),
                                  first.value(QStringLiteral("line")).toString())
                             .arg(list.size());
    // Replacing the property updates the bindings that read it, so the open window shows the new
    // errors without being loaded again.
    if (m_engine) {
        m_engine->rootContext()->setContextProperty(QStringLiteral("watchErrors"), list);
        return;
    }
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Set before load(), so that the screen's bindings find watchErrors when they are first
    // evaluated.
    m_engine->rootContext()->setContextProperty(QStringLiteral("watchErrors"), list);
    m_engine->load(QUrl(QString::fromLatin1(kScreenUrl)));
}

void WatchErrorScreen::close()
{
    if (!m_engine)
        return;
    qInfo().noquote() << QStringLiteral("watch: the UI loads again; error screen closed");
    m_engine.reset();
}

bool WatchErrorScreen::isShown() const
{
    return m_engine != nullptr;
}

} // namespace app
