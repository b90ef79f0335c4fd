/*
 * Helpers that show message boxes, fill in texts, switch the cursor and measure files, each
 * independent of the others except that a box is traced and captioned here.
 */
#include "songlookup_util.h"

#include <QApplication>
#include <cstdlib>

#include "common/message_box.h"
#include "common/message_script.h"
#include "win/file.h"
#include "win/utf.h"

namespace talmo::songinfo {

void TraceLine(std::u16string_view line) {
    talmo::TraceLine(line);
}

std::u16string MessageCaption(const CFindMusic& app) {
    return app.loadString(IDS_CAPTION) + u" - " + app.m_strText;
}

// The window handle is ignored. A scripted answer other than 0 is returned without showing a box.
int AppMessageBox(const CFindMusic& app, const std::u16string& text, UINT style, HWND) {
    TraceLine(u"AppMessageBox: " + text);
    if (int scripted = talmo::ScriptedMessageAnswer()) return scripted;
    return talmo::ShowMessageBox(text, MessageCaption(app), style);
}

// "%d of %d" with 0 and 12 gives "0 of 12". "%%" becomes one percent sign, a field without a value
// left becomes nothing, and other text is copied.
std::u16string FormatString(const std::u16string& format, std::initializer_list<int> values) {
    std::u16string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u'%') {
            out += u'%';
            ++i;
        } else if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u'd') {
            if (next != values.end()) {
                const std::string n = std::to_string(*next++);
                out.append(n.begin(), n.end());
            }
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

void SetBusyCursor(int code) {
    // Override cursors need a QApplication; without one this does nothing.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    if (code == 9) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (code == 0) {
        // Each code 9 stacks another cursor, so all are taken off.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }
}

std::uint64_t GetFileSizeBytes(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    const bool ok = GetFileSizeEx(h, &size);
    CloseHandle(h);
    // An empty file and an unreadable size both give 0.
    return ok ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace talmo::songinfo
