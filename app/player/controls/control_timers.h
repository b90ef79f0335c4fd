// The numbered timers of a skinned control (the platform's per-window timers): periodic until
// killed; starting a running one restarts it. Tests put a clock of their own in their place.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>

class QTimer;

class CControlTimers {
  public:
    using Handler = std::function<void(int id)>;
    virtual ~CControlTimers() = default;
    void SetHandler(Handler handler) { m_handler = std::move(handler); }
    virtual void Start(int id, int milliseconds) = 0;
    virtual void Kill(int id) = 0;
    virtual bool IsRunning(int id) const = 0;

  protected:
    void Fire(int id) {
        if (m_handler) m_handler(id);
    }

  private:
    Handler m_handler;
};

// Timers on the Qt event loop.
class CQtControlTimers : public CControlTimers {
  public:
    CQtControlTimers();
    ~CQtControlTimers() override;
    void Start(int id, int milliseconds) override;
    void Kill(int id) override;
    bool IsRunning(int id) const override;

  private:
    std::map<int, std::unique_ptr<QTimer>> m_timers;
};
