#include "control_wrappers.h"

#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "common/resources.h"
#include "win/path.h"
#include "win/utf.h"
#include "win/window.h"
#include "window_utils.h"

namespace {

// Places the control as Create asks: a child or an owned window, its id kept as a property.
void place(QWidget* control, const char16_t* windowName, DWORD style, const RECT& rect,
           QWidget* parent, UINT id) {
    control->setParent(parent, (style & WS_CHILD) ? Qt::Widget : Qt::Window);
    control->setWindowTitle(QString::fromStdU16String(std::u16string(talmo::u16view(windowName))));
    control->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    control->setProperty("controlId", id);
    control->setVisible((style & WS_VISIBLE) != 0);
}

bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
        if (a != b) return false;
    }
    return true;
}

// The Windows-form path of a local page address, or nothing when it is not one.
std::optional<std::u16string> localPath(std::u16string_view url) {
    if (startsWithNoCase(url, u"file://")) {
        std::u16string_view rest = url.substr(7);
        // "file:///C:/..." carries the drive after the empty host.
        if (rest.size() >= 3 && rest[0] == u'/' && rest[2] == u':') rest.remove_prefix(1);
        std::u16string path(rest);
        // Addresses escape blanks and others; a path written straight in keeps its percent signs
        // only when they do not decode.
        const QString decoded = QUrl::fromPercentEncoding(QString::fromStdU16String(path).toUtf8());
        return decoded.toStdU16String();
    }
    const bool drivePath =
        url.size() >= 3 && url[1] == u':' &&
        ((url[0] >= u'A' && url[0] <= u'Z') || (url[0] >= u'a' && url[0] <= u'z'));
    if (drivePath) return std::u16string(url);
    return std::nullopt;
}

}  // namespace

CShockwaveFlash::CShockwaveFlash(QWidget* parent) : QWidget(parent) {}

BOOL CShockwaveFlash::Create(const char16_t* /*className*/, const char16_t* windowName, DWORD style,
                             const RECT& rect, QWidget* parent, UINT id) {
    place(this, windowName, style, rect, parent, id);
    return TRUE;
}

void CShockwaveFlash::SetMovie(const std::u16string& path) {
    movie_ = path;
}

CWebBrowser2::CWebBrowser2(QWidget* parent) : QWidget(parent), view_(new QTextBrowser(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    view_->setOpenLinks(false);
    QObject::connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        if (link.isRelative() && link.path().isEmpty() && link.hasFragment()) {
            view_->scrollToAnchor(link.fragment());
            return;
        }
        // A link of a local page is relative to that page.
        const std::u16string text =
            view_->source().resolved(link).toString(QUrl::RemoveFragment).toStdU16String();
        Navigate(text.c_str(), nullptr, nullptr, nullptr, nullptr);
    });
}

BOOL CWebBrowser2::Create(const char16_t* /*className*/, const char16_t* windowName, DWORD style,
                          const RECT& rect, QWidget* parent, UINT id) {
    place(this, windowName, style, rect, parent, id);
    return TRUE;
}

void CWebBrowser2::Navigate(const char16_t* url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) {
    const std::u16string_view address = talmo::u16view(url);
    if (startsWithNoCase(address, u"http://") || startsWithNoCase(address, u"https://")) {
        OpenURLInBrowser(std::u16string(address));
        return;
    }
    const std::optional<std::u16string> path = localPath(address);
    const std::optional<std::string> native =
        path ? talmo::fs::toNative(*path) : std::optional<std::string>();
    if (!native || !PathFileExistsW(path->c_str()) || PathIsDirectoryW(path->c_str())) {
        view_->clear();
        return;
    }
    view_->setSource(QUrl::fromLocalFile(QString::fromStdString(*native)));
}

BOOL CWebBrowser2::ShowBundlePage(std::u16string_view name, std::u16string_view type) {
    std::string bytes;
    // A page from the bundle has no address: links in it resolve to nothing local.
    view_->setSource(QUrl());
    if (!talmo::resources::findRaw(name, type, bytes)) {
        view_->clear();
        return FALSE;
    }
    view_->setHtml(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return TRUE;
}
