#pragma once

#include <QQmlAbstractUrlInterceptor>
#include <QString>

namespace app {

// Serves an unpacked UI folder as if it were the root of "ui.rcc": a qrc: URL
// whose path exists under the folder is answered with that file, so the UI's
// own qrc:/ URLs (the entry point, imports, pictures) keep working without
// packing; any other qrc: URL (fonts, music, the host's own resources) is
// left to the registered packages. The engine may call this from its loader
// thread: it only reads the immutable folder path and the file system.
class QmlFolderInterceptor final : public QQmlAbstractUrlInterceptor
{
public:
    explicit QmlFolderInterceptor(const QString &folder);

    QUrl intercept(const QUrl &url, DataType type) override;

    // The file URL that a qrc: URL maps to, or an invalid URL when the folder
    // has no such file.
    QUrl mapped(const QUrl &url) const;

    QString folder() const;

private:
    const QString m_folder;
};

} // namespace app
