/*
 * Gives each id its own QTimer, made on the first start and then kept: Kill stops it without
 * removing it, so a later Start reuses it and its connection to Fire.
 */
#include "control_timers.h"

#include <QTimer>

CQtControlTimers::CQtControlTimers() = default;
CQtControlTimers::~CQtControlTimers() = default;

void CQtControlTimers::Start(int id, int milliseconds) {
    auto& timer = m_timers[id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        QObject::connect(timer.get(), &QTimer::timeout, [this, id] { Fire(id); });
    }
    timer->start(milliseconds);
}

void CQtControlTimers::Kill(int id) {
    auto it = m_timers.find(id);
    if (it != m_timers.end()) it->second->stop();
}

bool CQtControlTimers::IsRunning(int id) const {
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
}
