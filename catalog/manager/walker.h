// The file-system walker of the content manager: collects the full paths of the supported files
// below the crawl's folders (or the whole computer) on the crawl worker, reports each one, and
// tells its owner when the walk has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win/base.h"

namespace talmo::catalog {

// Who hears of a walk: each found file (phase 0, full path, percent 0) and its end.
class PCCrawlerOwner {
  public:
    virtual void reportStatus(LONG phase, std::u16string_view path, LONG percent) = 0;
    virtual void crawlFinished() = 0;

  protected:
    ~PCCrawlerOwner() = default;
};

class PCFileSystemCrawler {
  public:
    explicit PCFileSystemCrawler(PCCrawlerOwner* owner) : owner_(owner) {}
    virtual ~PCFileSystemCrawler() = default;

    long setSourceType(long type);
    long getSourceType(long* out) const;
    long setMediaType(long type);
    long getMediaType(long* out) const;
    // ";"-separated; a final ";" adds nothing, a final piece of one character is dropped.
    virtual long setExtensions(std::u16string_view text);
    long getExtensions(std::vector<std::u16string>& out) const;
    virtual long setTargets(std::u16string_view text);
    long getTargets(std::vector<std::u16string>& out) const;
    virtual long walkFolder(const std::u16string& folder) = 0;
    virtual long walkAllDrives(long unused) = 0;
    // 0 when the path has at least 5 characters and its lower-cased extension (with the dot) is
    // in the list; 3 otherwise.
    virtual long isSupportedFile(std::u16string_view path) const;
    virtual long isSkippedAttribute(DWORD attributes) const;
    bool isStopped() const { return stopped_; }
    void setStopped(bool stopped) { stopped_ = stopped; }
    bool getStatusReports() const { return statusReports_; }
    void setStatusReports(bool on) { statusReports_ = on; }
    virtual void walkFinished() = 0;
    void setExcludedRoots(std::vector<std::u16string> roots);
    std::vector<std::u16string> getExcludedRoots() const;
    // Whether a ".wav" file is a RIFF WAVE file of format tag 0x0130 (ACELP.net).
    static bool isAcelpWav(const std::u16string& path);

    // The found files, taken by the commit (emptied).
    std::vector<std::u16string> takeFoundFiles();
    void clearFoundFiles();

    // The run the crawl worker executes with the walker as its argument.
    static void crawlRun(void* walker);

  protected:
    static std::vector<std::u16string> split(std::u16string_view text);
    void found(const std::u16string& path);

    PCCrawlerOwner* owner_;
    std::atomic<bool> stopped_{true};
    std::atomic<bool> statusReports_{true};
    long sourceType_ = 0;
    long mediaType_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::u16string> foundFiles_;
    std::vector<std::u16string> excludedRoots_;
    std::vector<std::u16string> extensions_;
    std::vector<std::u16string> targets_;
};

class PCLocalDiskCrawler final : public PCFileSystemCrawler {
  public:
    explicit PCLocalDiskCrawler(PCCrawlerOwner* owner);
    long walkFolder(const std::u16string& folder) override;
    long walkAllDrives(long unused) override;
    long isSkippedAttribute(DWORD attributes) const override;
    void walkFinished() override;

  private:
    long walk(const std::u16string& folder, bool wholeComputer);
    // The system's program and system folders (with a backslash): never walked.
    std::vector<std::u16string> systemFolders_;
};

// The songs a whole-computer crawl may remove: those whose path (letter case aside) the walk did
// not find, that lie on a drive the walk covered, and whose file is really gone.
struct StoredSong {
    std::int32_t id;
    std::u16string path;
};
std::vector<std::int32_t> songsToPurge(const std::vector<StoredSong>& songs,
                                       const std::vector<std::u16string>& found,
                                       const std::vector<std::u16string>& excludedRoots);

// Path helpers of the crawl and add-file code.
void getFileExtension(std::u16string_view path, std::u16string& out);
void getFileTitle(std::u16string_view path, std::u16string& out);
void getParentFolder(std::u16string_view path, std::u16string& out);

}  // namespace talmo::catalog
