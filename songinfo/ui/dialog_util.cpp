/*
 * Turns lookup data into the texts the song dialogs show and decides which keys a sheet may
 * receive. Formatting takes its arguments strictly in order, number parsing clamps instead of
 * overflowing, and the key rule serves as the answer of a sheet's event filter. Nothing is kept
 * between calls.
 */
#include "ui/dialog_util.h"

#include <QKeyEvent>
#include <cstdio>

namespace talmo::songinfo {

std::u16string Format(const std::u16string& format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = false;
        int width = 0;
        if (format[j] == u'0') {
            zero = true;
            ++j;
        }
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9')
            width = width * 10 + (format[j++] - u'0');
        if (j < format.size() && format[j] == u'l') ++j;
        // Not a known conversion: only the '%' is copied and `i` stays, so the next rounds copy
        // the rest as plain text and "%x" comes out as "%x".
        if (j >= format.size() || (format[j] != u'd' && format[j] != u's')) {
            out += c;
            continue;
        }
        std::u16string field;
        if (next != args.end()) {
            if (next->isText) {
                field = next->text;
            } else {
                const std::string n = std::to_string(next->number);
                field.assign(n.begin(), n.end());
            }
            ++next;
        }
        // "%02d" with 7 gives the field "7" and width 2, so one '0' goes in front: "07". A longer
        // field is never cut, and once the arguments run out the field is padding only.
        while (static_cast<int>(field.size()) < width)
            field.insert(field.begin(), zero ? u'0' : u' ');
        out += field;
        i = j;
    }
    return out;
}

int LeadingNumber(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    long long value = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        value = value * 10 + (text[i++] - u'0');
        // Clamping after each digit keeps `value` small however long the text is: "99999999999"
        // gives 2147483647, and with a '-' in front -2147483647, which still fits an int.
        if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    }
    return static_cast<int>(negative ? -value : value);
}

std::u16string TitleFromFileName(std::u16string_view path) {
    const std::u16string name = PathFileName(path);
    const std::size_t dot = name.rfind(u'.');
    return dot == std::u16string::npos ? name : name.substr(0, dot);
}

bool FilterSheetKeys(QWidget* sheet, QObject* watched, QEvent* event, QLineEdit* enterField) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // The caller may see events of other windows too; those must pass untouched.
    if (!widget || widget->window() != sheet) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) return true;
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The key travels up from the field to the sheet: each step sees it.
    const bool fromField = enterField && sheet->focusWidget() == enterField &&
                           (widget == enterField || widget->isAncestorOf(enterField));
    return !fromField;
}

}  // namespace talmo::songinfo
