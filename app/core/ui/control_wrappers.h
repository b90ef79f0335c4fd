// The two controls the windows host: the credits' movie player and the library window's page.
#pragma once

#include <QWidget>
#include <string>

#include "win/base.h"
#include "win/oleauto.h"

class QTextBrowser;

// Linux has no player for the credits' movie format: the control keeps the movie's path and shows
// nothing.
class CShockwaveFlash : public QWidget {
  public:
    explicit CShockwaveFlash(QWidget* parent = nullptr);

    // A child (WS_CHILD) or owned window of `parent` at `rect`, shown with WS_VISIBLE.
    BOOL Create(const char16_t* className, const char16_t* windowName, DWORD style,
                const RECT& rect, QWidget* parent, UINT id);
    void SetMovie(const std::u16string& path);
    const std::u16string& GetMovie() const { return movie_; }

  private:
    std::u16string movie_;
};

// A page shown in a QTextBrowser: local files (the program's pages written from the language
// bundle) are shown in place; an http or https address goes to the desktop's browser, as do links
// clicked in a page. Other addresses show nothing.
class CWebBrowser2 : public QWidget {
  public:
    explicit CWebBrowser2(QWidget* parent = nullptr);

    BOOL Create(const char16_t* className, const char16_t* windowName, DWORD style,
                const RECT& rect, QWidget* parent, UINT id);
    // url: "file://" with a Windows-form path (a native absolute path stands for a path of C:),
    // a bare Windows-form path, or an http(s) address. The four VARIANTs are not used.
    void Navigate(const char16_t* url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData,
                  VARIANT* headers);
    // Shows the HTML page held in the installed language bundle as the raw resource `name` of
    // `type` ("#174" of "#23"), straight from the bundle: nothing is written anywhere. FALSE, with
    // the view emptied, when the bundle has no such page.
    BOOL ShowBundlePage(std::u16string_view name, std::u16string_view type);
    QTextBrowser* view() const { return view_; }

  private:
    QTextBrowser* view_;
};
