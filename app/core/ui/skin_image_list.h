// An image list cut from one skin strip: equal-width images side by side, the skin's magenta
// (0xFF00FF) drawn transparent. The application object holds the skin's lists; the skinned
// controls draw from them.
#pragma once

#include <QImage>
#include <string>

class QPainter;
class QPoint;

class CSkinImageList {
  public:
    // The skins' usual mask colour; the pixels of the mask colour are drawn transparent.
    static constexpr QRgb kDefaultMask = 0xFF00FF;

    // Cuts `path` into images `imageWidth` pixels wide (the last partial image is dropped).
    // FALSE, leaving the list empty, when the file cannot be read or is narrower than one image.
    bool Load(const std::u16string& path, int imageWidth, QRgb mask = kDefaultMask);
    // The same into `count` images of equal width.
    bool LoadCount(const std::u16string& path, int count, QRgb mask = kDefaultMask);
    // Takes a picture already in memory (tests, bundled resources).
    bool SetStrip(const QImage& strip, int imageWidth, QRgb mask = kDefaultMask);
    void Clear();

    bool IsEmpty() const { return m_nCount == 0; }
    int GetImageCount() const { return m_nCount; }
    int GetImageWidth() const { return m_cx; }
    int GetImageHeight() const { return m_strip.height(); }
    // Draws image `index` with its top-left corner at `at`; nothing for an index outside the list.
    void Draw(QPainter& painter, int index, const QPoint& at) const;

  private:
    QImage m_strip;
    int m_cx = 0;
    int m_nCount = 0;
};
