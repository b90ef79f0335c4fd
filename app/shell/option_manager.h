// Loads and saves the settings record under the product key, and re-applies the file types and
// the audio-CD command it chooses.
#pragma once

#include <string>
#include <vector>

#include "option_info.h"

class COptionManager {
  public:
    explicit COptionManager(OPTION_INFO& option) : m_option(option) {}
    virtual ~COptionManager() = default;

    void LoadOption();
    void SaveOption();
    void LoadLibraryList(std::vector<std::u16string>& folders);
    void SaveLibraryList(const std::vector<std::u16string>& folders);
    void LoadSyncList(std::u16string& text);
    void SaveSyncList(const std::u16string& text);

  private:
    OPTION_INFO& m_option;
};
