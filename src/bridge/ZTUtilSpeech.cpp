// The bridge's members for the speech recognition service.

#include "bridge/ZTUtil.h"

#include "bridge/ZTUtilSupport.h"
#include "services/speech/MscInterface.h"

#include <QDebug>

namespace bridge {

void ZTUtil::startMscRecogenizer()
{
    guarded(0, [&] {
        if (!m_mscInterface) {
            m_mscInterface = speech::MscInterface::instance();
            connect(m_mscInterface, &speech::MscInterface::sendResult, this, [this](const QString &result, int isLast) {
                qDebug().noquote() << (QStringLiteral("startMscRecogenizer--sendResult:") + result);
                emit sendMscResult(result, isLast);
            });
            connect(m_mscInterface, &speech::MscInterface::sendError, this, [this](const QString &error) {
                qDebug().noquote() << (QStringLiteral("startMscRecogenizer--sendError:") + error);
                emit sendMscError(error);
            });
            connect(m_mscInterface, &speech::MscInterface::initFailed, this, [this] {
                qDebug().noquote() << QStringLiteral("startMscRecogenizer--initFailed:");
                m_cause.set(QStringLiteral("speech.initFailed"), m_mscInterface->failureReason());
                emit sendMscInitFailed();
            });
        }
        m_mscInterface->initService();
        return 0;
    });
}

void ZTUtil::startSpeechOnFirstUse()
{
    m_startSpeechOnUse = true;
}

void ZTUtil::startSpeechIfIdle()
{
    if (!m_mscInterface)
        startMscRecogenizer();
}

void ZTUtil::startMsc(int vad_eos_time)
{
    // The host starts the service once the first frame is drawn; a UI that
    // listens before that starts it here (the start waits for the login).
    if (!m_mscInterface && m_startSpeechOnUse)
        startMscRecogenizer();
    if (m_mscInterface)
        m_mscInterface->setStartEvent(vad_eos_time);
}

void ZTUtil::stopMsc()
{
    if (m_mscInterface)
        m_mscInterface->setStopEvent();
}

} // namespace bridge
