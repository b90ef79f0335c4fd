// The songs the host hands the lyrics plug-in for one command, keyed 0, 1, 2, ... in the order
// they were added, and the song the search dialog shows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct SongInfo {
    std::u16string path;
    std::u16string title;
    std::u16string artist;
    std::int32_t seconds = 0;  // 0: the host had none
};

class SongInfoTable {
  public:
    // Appends a copy under the next key (the number of songs already held).
    void Add(const char16_t* path, const char16_t* title, const char16_t* artist, int seconds);
    // Deletes every song; the current index goes back to 0.
    void Release();
    int Count() const { return static_cast<int>(m_songs.size()); }
    const SongInfo* At(int key) const;
    // The song at the current index; null when there is none.
    const SongInfo* Current() const { return At(m_nIndex); }
    // Previous: one back, wrapping to the last; next: one on, wrapping to the first.
    void Previous();
    void Next();
    int GetIndex() const { return m_nIndex; }
    const std::map<std::int32_t, std::unique_ptr<SongInfo>>& Songs() const { return m_songs; }

  private:
    std::map<std::int32_t, std::unique_ptr<SongInfo>> m_songs;
    int m_nIndex = 0;
};
