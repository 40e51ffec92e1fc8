#pragma once

#include <QString>
#include <QUrl>

namespace net {

// One entry of the download queue.
struct DownloadTask
{
    QUrl url;
    QString saveName;  // empty: the last segment of the URL's path
    QString savePath;  // empty: the data folder
};

} // namespace net
