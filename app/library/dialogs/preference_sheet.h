// The preferences sheet: General, CD options and File types pages under a banner (bitmap 148)
// that shows the active page's title and description. The sheet only edits the values its
// opener put in (and reads them back after OK); the CD page also remembers the last chosen
// folder in the options and passes the user's requests on to the CD database service.
#pragma once

#include <QDialog>
#include <QImage>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "seams.h"

class CCddbClient;
class CEditEx;
class QCheckBox;
class QComboBox;
class QFrame;
class QPushButton;
class QTabWidget;
class QTreeWidget;
struct OPTION_INFO;

// A page's window is made when the page is first shown; only pages with a window take OK.
class CPrefPage : public QWidget {
  public:
    using QWidget::QWidget;
    bool HasWindow() const { return m_bCreated; }
    void EnsureCreated();
    virtual void OnOK() = 0;

  protected:
    virtual void OnInitDialog() = 0;
    bool m_bCreated = false;
};

class CPref_General : public CPrefPage {
  public:
    CPref_General();
    PREF_GENERAL_VALUES m_values;
    QCheckBox* Check(int id) const;
    void OnOK() override;

  protected:
    void OnInitDialog() override;

  private:
    std::vector<std::pair<int, QCheckBox*>> m_checks;
};

class CPref_CDOption : public CPrefPage {
  public:
    CPref_CDOption(OPTION_INFO& options, std::function<CCddbClient*()> cddb);
    PREF_CDOPTION_VALUES m_values;
    CEditEx* m_editEncodingPath = nullptr;
    QComboBox* m_cbEncodeFormat = nullptr;
    QComboBox* m_cbEncodeBitrate = nullptr;
    QCheckBox* Check(int id) const;
    QPushButton* Button(int id) const;
    void OnOK() override;
    void OnBrowseEncodingPath();
    void OnServiceOptions();  // 1052
    void OnServiceAccount();  // 1053

  protected:
    void OnInitDialog() override;

  private:
    // The controls from the values and back.
    void toControls();
    void fromControls();
    OPTION_INFO& m_options;
    std::function<CCddbClient*()> m_cddb;
    std::vector<std::pair<int, QCheckBox*>> m_checks;
    std::vector<std::pair<int, QPushButton*>> m_buttons;
};

class CPref_FileType : public CPrefPage {
  public:
    // `options` gives the choice kept for types the desktop has no MIME type for.
    explicit CPref_FileType(const OPTION_INFO& options);
    QTreeWidget* m_listFileTypes = nullptr;
    std::vector<int> m_arChecked, m_arUnchecked;
    // The rows whose tick differs at OK from the one shown when the page opened.
    std::vector<int> m_arChanged;
    QPushButton* Button(int id) const;
    void OnOK() override;
    void OnCheckAll();
    void OnUncheckAll();

  protected:
    void OnInitDialog() override;

  private:
    const OPTION_INFO& m_options;
    QPushButton *m_pCheckAll = nullptr, *m_pUncheckAll = nullptr;
    std::vector<Qt::CheckState> m_shown;  // each row's tick when the page opened
};

class CPreferenceSheet : public QDialog, public IPreferenceSheet {
  public:
    // `options` is the application's (the CD page remembers the chosen folder there); `cddb`
    // answers the engine's CD database client, null for none.
    CPreferenceSheet(const std::u16string& caption, HWND owner, UINT startPage,
                     OPTION_INFO& options, std::function<CCddbClient*()> cddb,
                     QWidget* parent = nullptr);
    ~CPreferenceSheet() override;

    PREF_GENERAL_VALUES& General() override { return m_general.m_values; }
    PREF_CDOPTION_VALUES& CDOption() override { return m_cdOption.m_values; }
    INT_PTR DoModal() override;
    void GetFileTypes(std::vector<int>& chosen, std::vector<int>& notChosen) override;
    void GetChangedFileTypes(std::vector<int>& changed) override;

    void OnInitDialog();
    void LayoutHeader();
    int GetActiveIndex() const;
    void SetActivePage(int index);
    // The banner image as drawn (with the active page's texts).
    QImage BannerImage() const { return m_banner; }
    const QImage& Bitmap() const { return m_bitmap; }
    QTabWidget* Tabs() const { return m_pTabs; }
    QPushButton* Button(int id) const;
    CPref_General& GeneralPage() { return m_general; }
    CPref_CDOption& CDOptionPage() { return m_cdOption; }
    CPref_FileType& FileTypePage() { return m_fileType; }

    int m_nStartPage = 0;
    QFrame* m_wndHeaderLine = nullptr;
    // Counts the banner's paintings (tests see a page switch repaint it).
    int m_nBannerPaints = 0;

    void accept() override;
    // Cancel: the values stay as the opener put them.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void OnPageActivated(int index);

    bool m_bInitialised = false;
    HWND m_owner = nullptr;
    QImage m_bitmap, m_banner;
    QTabWidget* m_pTabs = nullptr;
    QPushButton *m_pOk = nullptr, *m_pCancel = nullptr;
    PREF_GENERAL_VALUES m_givenGeneral;
    PREF_CDOPTION_VALUES m_givenCDOption;
    CPref_General m_general;
    CPref_CDOption m_cdOption;
    CPref_FileType m_fileType;
};
