// What the core services need of the windows, behind one interface that the windows implement
// and install once. Tests install a recorder; with no host nothing is drawn and the volume is 50.
#pragma once

#include <cstdint>
#include <string>

#include "win/base.h"

class IShellHost {
  public:
    virtual ~IShellHost() = default;

    // The audio engine's volume, 0 to 100.
    virtual int GetVolume() = 0;
    virtual void SetVolume(int volume) = 0;
    // The media library window's screen rectangle; false while there is no such window.
    virtual bool GetLibraryWindowRect(RECT& rect) = 0;
    // Lets the windows paint during long work on the user-interface thread.
    virtual void PaintPass() = 0;
    // The wait cursor around long work (calls nest).
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // Waits that long while the windows keep being served.
    virtual void WaitWithMessages(DWORD milliseconds) = 0;
    // The error box of a failed database open (the error's description).
    virtual void ShowDatabaseError(const std::u16string& description) = 0;
    // Whether the lyrics library was loaded at start-up.
    virtual bool IsLyricsDBLoaded() = 0;
    // The lyrics plug-in's answer for a music file: 100 when it holds lyrics.
    virtual int IsLyrics(const std::u16string& path) = 0;
    // The current time in seconds since 1970-01-01 UTC.
    virtual std::int64_t CurrentTime() = 0;
};

// The installed host (null for none); not owned.
void InstallShellHost(IShellHost* host);
IShellHost* GetShellHost();

// The calls the core makes, each doing nothing (or answering the default) without a host.
namespace shellhost {
int Volume();
void SetVolume(int volume);
bool LibraryWindowRect(RECT& rect);
void PaintPass();
// Without a host: sleeps.
void WaitWithMessages(DWORD milliseconds);
void ShowDatabaseError(const std::u16string& description);
// Without a host: no lyrics library, no lyrics, the system clock.
bool LyricsDBLoaded();
int IsLyrics(const std::u16string& path);
std::int64_t CurrentTime();

// Shows the wait cursor for its life.
class WaitCursor {
  public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

  private:
    IShellHost* host_;
};
}  // namespace shellhost
