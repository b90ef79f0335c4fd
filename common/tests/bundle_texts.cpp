#include "bundle_texts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>

#include "common/message_box.h"
#include "common/resource_module.h"
#include "win/path.h"

namespace bundletexts {
namespace {

void add(std::vector<QString>& texts, const QString& text) {
    if (!text.trimmed().isEmpty()) texts.push_back(text);
}

// A text as a label shows it: no mnemonic marks, no trailing colon or ellipsis.
QString plain(QString text) {
    text.remove(QLatin1Char('&'));
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':')) || text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text.trimmed();
}

bool latinOnly(const QString& text) {
    bool latin = false;
    for (const QChar c : text) {
        if (!c.isLetter()) continue;
        if (c.script() != QChar::Script_Latin) return false;
        latin = true;
    }
    return latin;
}

// Whether `text` holds `word` with no letter right before or after it.
bool holdsWord(const QString& text, const QString& word) {
    for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
        const qsizetype end = at + word.size();
        const bool before = at > 0 && text[at - 1].isLetter();
        const bool after = end < text.size() && text[end].isLetter();
        if (!before && !after) return true;
    }
    return false;
}

// The toolkit's own (English) texts of its standard buttons, as shown without its translations.
const char* const kToolkitButtons[] = {"OK",         "Save",  "Save All",        "Open",    "Yes",
                                       "Yes to All", "No",    "No to All",       "Abort",   "Retry",
                                       "Ignore",     "Close", "Cancel",          "Discard", "Help",
                                       "Apply",      "Reset", "Restore Defaults"};

}  // namespace

std::vector<QString> ShownTexts(const QWidget& window) {
    std::vector<QString> texts;
    add(texts, window.windowTitle());
    std::vector<const QWidget*> widgets = {&window};
    for (const QWidget* w : window.findChildren<QWidget*>())
        widgets.push_back(w);
    for (const QWidget* w : widgets) {
        if (auto* b = qobject_cast<const QAbstractButton*>(w)) add(texts, b->text());
        if (auto* l = qobject_cast<const QLabel*>(w)) add(texts, l->text());
        if (auto* g = qobject_cast<const QGroupBox*>(w)) add(texts, g->title());
        if (auto* t = qobject_cast<const QTabBar*>(w))
            for (int i = 0; i < t->count(); ++i)
                add(texts, t->tabText(i));
        if (auto* h = qobject_cast<const QHeaderView*>(w); h && h->model())
            for (int i = 0; i < h->count(); ++i)
                add(texts, h->model()->headerData(i, h->orientation()).toString());
    }
    return texts;
}

std::set<QString> BundleTexts(const std::string& file) {
    std::set<QString> texts;
    const char* build = std::getenv("TALMO_BUILD_DIR");
    const auto path = talmo::fs::toWindows(std::string(build ? build : ".") + "/bin/" + file);
    if (!path) return texts;
    std::string why;
    const auto bundle = CResourceModule::Read(*path, why);
    if (!bundle) return texts;
    for (const auto& [id, text] : bundle->strings)
        texts.insert(QString::fromStdU16String(text));
    for (const auto& raw : bundle->raw) {
        if (raw.type != u"#5") continue;
        for (const QString& line : QString::fromUtf8(raw.bytes).split(QLatin1Char('\n'))) {
            const qsizetype tab = line.indexOf(QLatin1Char('\t'));
            if (tab > 0) texts.insert(line.mid(tab + 1));
        }
    }
    return texts;
}

std::vector<QString> MessageBoxTexts() {
    std::vector<QString> texts;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        for (const QString& t : ShownTexts(*box))
            texts.push_back(t);
        box->done(0);
    });
    reader.start(10);
    for (UINT style : {0x0u, 0x1u, 0x4u, 0x3u})
        talmo::ShowMessageBox(u"?", u"", style);
    return texts;
}

std::vector<QString> EnglishLeftovers(const std::vector<QString>& shown,
                                      const std::set<QString>& english,
                                      const std::set<QString>& other) {
    std::set<QString> translated;
    for (const QString& text : other)
        translated.insert(plain(text));
    std::vector<QString> words;
    for (const QString& text : english) {
        const QString word = plain(text);
        // Formats and messages are not labels; names both bundles share are not English.
        if (word.size() < 2 || word.contains(QLatin1Char('%')) ||
            word.contains(QLatin1Char('\n')) || !latinOnly(word) || translated.count(word))
            continue;
        words.push_back(word);
    }
    for (const char* button : kToolkitButtons)
        words.push_back(QString::fromLatin1(button));
    // A caption joins its pieces with " - " and parentheses: each piece is judged alone.
    static const QRegularExpression pieces(QStringLiteral("\\s+-\\s+|[()]"));
    std::vector<QString> left;
    for (const QString& text : shown) {
        bool english = false;
        for (const QString& piece : text.split(pieces, Qt::SkipEmptyParts)) {
            const QString label = plain(piece);
            if (!latinOnly(label)) continue;
            for (const QString& word : words)
                english = english || holdsWord(label, word);
        }
        if (english) left.push_back(text);
    }
    return left;
}

}  // namespace bundletexts
