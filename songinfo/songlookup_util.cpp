#include "songlookup_util.h"

#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "win/file.h"
#include "win/utf.h"

namespace talmo::songinfo {

namespace {

// The next scripted answer, 0 when none is set. One rule with the main program's: a new list
// starts from its first answer, and the last answer repeats.
int scriptedAnswer() {
    static std::size_t next = 0;
    static std::string last;
    const char* env = std::getenv("TALMO_MESSAGE_ANSWER");
    if (!env || !*env) return 0;
    const std::string all = env;
    if (all != last) {
        last = all;
        next = 0;
    }
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t comma = all.find(',', start);
        parts.push_back(all.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const std::string& a = parts[std::min(next, parts.size() - 1)];
    ++next;
    if (a == "yes") return IDYES;
    if (a == "no") return IDNO;
    if (a == "ok") return IDOK;
    if (a == "cancel") return IDCANCEL;
    return std::atoi(a.c_str());
}

}  // namespace

void TraceLine(std::u16string_view line) {
    static std::mutex mu;
    const char* file = std::getenv("TALMO_TRACE");
    if (!file || !*file) return;
    std::lock_guard lock(mu);
    if (FILE* f = std::fopen(file, "a")) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        const std::string text = talmo::toUtf8(line);
        std::fprintf(f, "%lld %s\n", ms, text.c_str());
        std::fclose(f);
    }
}

std::u16string MessageCaption(const CFindMusic& app) {
    return app.loadString(IDS_CAPTION) + u" - " + app.m_strText;
}

int AppMessageBox(const CFindMusic& app, const std::u16string& text, UINT style, HWND) {
    TraceLine(u"AppMessageBox: " + text);
    if (int scripted = scriptedAnswer()) return scripted;
    const UINT buttons = style & 0xF;
    auto* qapp = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!qapp) return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDNO : IDOK;
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(QString::fromStdU16String(MessageCaption(app)));
    box.setText(QString::fromStdU16String(text));
    switch (style & 0xF0) {
        case MB_ICONSTOP:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    switch (buttons) {
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    switch (box.exec()) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        default:
            return IDOK;
    }
}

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
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    if (code == 9) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (code == 0) {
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
    return ok ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace talmo::songinfo
