/*
 * Holds the songs under dense keys, so that the current index doubles as a key and stepping is
 * arithmetic on the count.
 */
#include "song_table.h"

void SongInfoTable::Add(const char16_t* path, const char16_t* title, const char16_t* artist,
                        int seconds) {
    auto song = std::make_unique<SongInfo>();
    song->path = path ? path : u"";
    song->title = title ? title : u"";
    song->artist = artist ? artist : u"";
    song->seconds = seconds;
    // Keys stay dense because songs leave only all together, in Release.
    const auto key = static_cast<std::int32_t>(m_songs.size());
    m_songs[key] = std::move(song);
}

void SongInfoTable::Release() {
    m_songs.clear();
    m_nIndex = 0;
}

const SongInfo* SongInfoTable::At(int key) const {
    auto it = m_songs.find(key);
    return it == m_songs.end() ? nullptr : it->second.get();
}

void SongInfoTable::Previous() {
    if (m_songs.empty()) return;
    --m_nIndex;
    if (m_nIndex < 0) m_nIndex = Count() - 1;
}

void SongInfoTable::Next() {
    // An empty table would make the remainder below divide by zero.
    if (m_songs.empty()) return;
    m_nIndex = (m_nIndex + 1) % Count();
}
