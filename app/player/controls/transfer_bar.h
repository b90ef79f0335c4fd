// The strip under the library's song list: the list's summary line, the player's capacity with
// a gauge, and one button that starts or stops the transfers to the player or stops a CD rip.
#pragma once

#include <QFontMetrics>
#include <QStringList>
#include <QWidget>
#include <string>

class CAppState;

// What the strip asks of the library window and the services behind it.
class ITransferBarOwner {
  public:
    virtual ~ITransferBarOwner() = default;
    // Starts the queued transfers when none runs, cancels the running one otherwise.
    virtual void ToggleTransfer() = 0;
    virtual void StopRipping() = 0;
    // 1 while songs wait to be sent.
    virtual int HasPendingTransfers() = 0;
    // 1 while a transfer to the player runs.
    virtual int IsTransferRunning() = 0;
    // The drive being ripped, -1 when no rip runs.
    virtual int GetRipDrive() = 0;
};

// The zones: 0 the button, 1 the used-space text, 2 the free-space text, 3 the gauge.
enum : int {
    TB_ZONE_BUTTON = 0,
    TB_ZONE_USED = 1,
    TB_ZONE_FREE = 2,
    TB_ZONE_GAUGE = 3,
    TB_ZONES = 4
};
// The pressed zone of a press that started outside the button.
constexpr int TB_PRESS_OUTSIDE = 4;
// The strip's child id in the library window.
constexpr int IDC_TRANSFER_BAR = 35005;

// The zones of a strip W x H, the button image w x h, the gauge's empty tile g high.
void LayoutTransferZones(int W, int H, int w, int h, int g, QRect zones[TB_ZONES]);

// The summary's lines in a space `width` x `height`: the text on one line when it fits, else
// wrapped at its blanks into as many lines as the height holds; only what even those cannot
// hold is cut, with an ellipsis.
QStringList SummaryLines(const QString& text, const QFontMetrics& metrics, int width, int height);

class CTransferBar : public QWidget {
  public:
    CTransferBar(CAppState& app, ITransferBarOwner& owner, QWidget* parent = nullptr);

    // The button images of the skin `name` (as unpacked for drawing); always 1.
    int LoadSkin(const std::u16string& name);
    // The same from a skin folder (Windows-form path).
    int LoadSkinFolder(const std::u16string& folder);
    void Refresh();
    void UpdateCapacity();
    void SetViewType(int view);
    void SetNodeID(int id);
    void Redraw();

    QRect GetZone(int zone) const { return zone >= 0 && zone < TB_ZONES ? m_zones[zone] : QRect(); }
    int GetHotZone() const { return m_nHot; }
    int GetPressedZone() const { return m_nPressed; }
    bool AreButtonsShown() const { return m_bButtonsShown; }
    // Where the summary is drawn: the strip less the button's side when the button shows, kept
    // centred.
    QRect SummaryArea() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

  private:
    void layoutZones();
    int zoneAt(const QPoint& p) const;
    bool buttonLive() const { return m_bButtonsShown && !m_zones[TB_ZONE_BUTTON].isEmpty(); }
    void invalidateZone(int zone);
    void drawCapacity(QPainter& p);
    void drawSummary(QPainter& p);
    void drawButton(QPainter& p);

    CAppState& m_app;
    ITransferBarOwner& m_owner;
    QRect m_zones[TB_ZONES];
    int m_nHot = -1, m_nPrevHot = -1, m_nPressed = -1;
    int m_nView = 1;
    int m_nNodeID = -1;
    bool m_bButtonsShown = false;
};
