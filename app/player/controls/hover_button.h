// A push button that knows whether the pointer is over it and shows the hand cursor.
#pragma once

#include <QPushButton>

class CHoverButton : public QPushButton {
  public:
    explicit CHoverButton(QWidget* parent = nullptr);
    bool IsHovering() const { return m_bHover; }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool m_bHover = false;
};
