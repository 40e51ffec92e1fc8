#include "app/QmlFolderInterceptor.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace app {

QmlFolderInterceptor::QmlFolderInterceptor(const QString &folder)
    : m_folder(QDir::cleanPath(folder))
{
}

QString QmlFolderInterceptor::folder() const
{
    return m_folder;
}

QUrl QmlFolderInterceptor::mapped(const QUrl &url) const
{
    if (url.scheme() != QLatin1String("qrc"))
        return QUrl();
    // cleanPath keeps a "../" in the URL from reaching outside the folder.
    const QString relative = QDir::cleanPath(QStringLiteral("/") + url.path());
    if (relative.startsWith(QLatin1String("/..")))
        return QUrl();
    const QString path = m_folder + relative;
    if (!QFileInfo::exists(path))
        return QUrl();
    QUrl file = QUrl::fromLocalFile(path);
    file.setQuery(url.query());
    file.setFragment(url.fragment());
    return file;
}

QUrl QmlFolderInterceptor::intercept(const QUrl &url, DataType)
{
    const QUrl file = mapped(url);
    return file.isValid() ? file : url;
}

} // namespace app
