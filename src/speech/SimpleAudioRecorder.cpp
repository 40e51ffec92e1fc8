#include "speech/SimpleAudioRecorder.h"

namespace speech {

SimpleAudioRecorder::SimpleAudioRecorder(QObject *parent)
    : QObject(parent)
{
}

} // namespace speech
