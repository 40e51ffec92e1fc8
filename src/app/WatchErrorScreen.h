#pragma once

#include <QList>
#include <QQmlError>
#include <QString>
#include <QVariantList>

#include <memory>

class QQmlApplicationEngine;

namespace app {

// The --watch error screen: while a save of the UI folder does not load, a
// window of the host's own lists each QML error's file, line and cause (in
// both languages' headings) until a save loads again. It runs in an engine
// of its own, so the UI's engine has no root object meanwhile and nothing
// meant for the UI's root reaches it.
class WatchErrorScreen final
{
public:
    // folder: the unpacked UI folder, whose files the errors' qrc: URLs name.
    explicit WatchErrorScreen(const QString &folder);
    ~WatchErrorScreen();

    // Errors of the load in progress.
    void addErrors(const QList<QQmlError> &errors);
    // A reload starts: the errors of the last one are forgotten.
    void startLoad();
    // The load failed: shows (or refreshes) the screen with its errors.
    void show();
    // A load succeeded: the screen goes.
    void close();
    bool isShown() const;

    // {file, line, cause} per error, the form the screen shows.
    static QVariantList entries(const QList<QQmlError> &errors, const QString &folder);

private:
    const QString m_folder;
    QList<QQmlError> m_errors;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
};

} // namespace app
