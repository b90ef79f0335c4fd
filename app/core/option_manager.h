// Loads and saves the settings record under the product key, and re-applies the file types and
// the audio-CD command it chooses.
#pragma once

#include <string>
#include <vector>

#include "option_info.h"
#include "skin_info.h"

class COptionManager {
  public:
    explicit COptionManager(OPTION_INFO& option) : m_option(option) {}
    // With the skin records that live beside the settings.
    COptionManager(OPTION_INFO& option, SKIN_MAIN_INFO& main, SKIN_ML_INFO& mediaLibrary,
                   SKIN_ELEMENT_INFO& elements)
        : m_option(option),
          m_skinMain(&main),
          m_skinMediaLibrary(&mediaLibrary),
          m_skinElements(&elements) {}
    virtual ~COptionManager() = default;

    void LoadOption();
    void SaveOption();
    void LoadLibraryList(std::vector<std::u16string>& folders);
    void SaveLibraryList(const std::vector<std::u16string>& folders);
    void LoadSyncList(std::u16string& text);
    void SaveSyncList(const std::u16string& text);
    // Reads "<folder>\\skin.ini" into the skin records (miniMode: the mini player's keys). FALSE,
    // with nothing changed, when the file cannot be loaded or no records were given.
    BOOL LoadSkinInfo(const std::u16string& skinFolder, BOOL miniMode);

  private:
    OPTION_INFO& m_option;
    SKIN_MAIN_INFO* m_skinMain = nullptr;
    SKIN_ML_INFO* m_skinMediaLibrary = nullptr;
    SKIN_ELEMENT_INFO* m_skinElements = nullptr;
};
