#pragma once

#include <QObject>

namespace speech {

// Records the user's voice into a compressed audio file for the scripts,
// published as "MyAudioRecorder".
class SimpleAudioRecorder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SimpleAudioRecorder)

public:
    explicit SimpleAudioRecorder(QObject *parent = nullptr);
};

} // namespace speech
