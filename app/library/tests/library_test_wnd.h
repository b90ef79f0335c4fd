// The library window as the window-level tests make it: its tree, list and transfer strip made
// here at a fixed size, its song model the test's. Each test exposes the members it looks at.
#pragma once

#include <QRect>

#include "media_library_wnd.h"

class LibraryTestWnd : public CMediaLibraryWnd {
  public:
    LibraryTestWnd(CAppState& app, CSongManager* songs) : CMediaLibraryWnd(app), m_songs(songs) {
        resize(900, 600);
        m_pTree = new CSkinTreeCtrl(app, *this, this);
        m_pTree->setGeometry(0, 0, 200, 600);
        m_pList = new CSkinListCtrl(app, *this, this);
        m_rcListPane = QRect(200, 0, 700, 600);
        m_pList->setGeometry(m_rcListPane);
        m_pTransferBar = new CTransferBar(app, *this, this);
    }
    CSongManager* GetSongModel() override { return m_songs; }
    CSongManager* m_songs;
};
