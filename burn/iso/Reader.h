// Reading an existing disc: the last session's sectors through a small cache, the directory
// scans that rebuild the file tree, and the flat navigation the data-disc writer walks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FormatBundles.h"
#include "Tree.h"
#include "engine/I_CDRClass.h"

namespace talmo::iso {

using burn::I_CDRClass;

class I_ISO_Image {
  public:
    // count in: sectors wanted; out: sectors available contiguously at the result (pinned).
    virtual const u8* GetSectors(u32 start, u32& count) = 0;
    virtual void ReleaseSectors(u32 start, u32 count) = 0;
    virtual u32 GetSessionStart() = 0;
    virtual int IsAnISO_Disc() = 0;
    virtual int IsAnISO_XA_Disc() = 0;
    virtual ~I_ISO_Image() = default;
};

class cache_buffer {
  public:
    explicit cache_buffer(u32 capacity);
    const u8* lock(u32 start, u32& count);
    bool unlock(u32 start, u32 count);
    bool claims(u32 sector) const {
        return sectorCount != 0 && sector >= firstSector && sector - firstSector < sectorCount;
    }

    int filled = 0;
    s32 pinCount = 0;
    std::unique_ptr<u8[]> data;
    u32 capacity;
    u32 firstSector = 0;
    u32 sectorCount = 0;
};

class ISO_Image : public I_ISO_Image {
  public:
    ISO_Image() = default;
    void init(int bufferCount, u32 sectorsPerBuffer, I_CDRClass* device);
    const u8* GetSectors(u32 start, u32& count) override;
    void ReleaseSectors(u32 start, u32 count) override;
    u32 GetSessionStart() override { return sessionStart; }
    int IsAnISO_Disc() override;
    int IsAnISO_XA_Disc() override;
    ~ISO_Image() override = default;

    int SectorType() const { return sectorType; }
    const std::vector<std::unique_ptr<cache_buffer>>& Buffers() const { return buffers; }

  private:
    void init_cdr();
    bool read(u32 start, u32 count, u8* into);

    std::vector<std::unique_ptr<cache_buffer>> buffers;
    I_CDRClass* device = nullptr;
    int sectorType = 2;
    u32 sessionStart = 0;
    int isISO = 0;
    int isXA = 0;
    s32 nextVictim = 0;
};

// Holds a run of sectors pinned for as long as it lives.
class SectorPin {
  public:
    SectorPin(I_ISO_Image* image, u32 start, u32 count);
    ~SectorPin();
    SectorPin(const SectorPin&) = delete;
    SectorPin& operator=(const SectorPin&) = delete;
    const u8* data() const { return data_; }
    u32 count() const { return count_; }

  private:
    I_ISO_Image* image_;
    u32 start_;
    u32 count_;
    const u8* data_;
};

// The directory records of one extent, each checked before use.
class ISO_DirScan {
  public:
    ISO_DirScan(u32 extentStart, u32 size, I_ISO_Image* image, I_ISO_Format* format);
    ~ISO_DirScan();
    ISO_DirScan(const ISO_DirScan&) = delete;
    ISO_DirScan& operator=(const ISO_DirScan&) = delete;
    // The next record (valid until the next call), or null at the end of the extent.
    const _ISO_Directory* GetNextDirEntry();
    // Where the last record stands, for error texts.
    u32 RecordSector() const { return recordSector_; }
    u32 RecordOffset() const { return recordOffset_; }

  private:
    const _ISO_Directory* next();
    void release();

    I_ISO_Image* image;
    I_ISO_Format* format;
    u32 extentStart;
    u64 extentSectors;
    u64 sectorsFetched = 0;
    u32 windowStart = 0;
    u32 windowSectors = 0;
    const u8* window = nullptr;
    const _ISO_Directory* record = nullptr;
    u64 offset = 0;
    u32 sectorBytesLeft = 2048;
    u32 recordSector_ = 0;
    u32 recordOffset_ = 0;
};

class I_ISO_DirTree {
  public:
    virtual Directory* GetRoot() = 0;
    virtual I_Directory* RegisterJolietDir(u32 location, u32 size, const char16_t* name,
                                           const SystemTime& date, Directory* parent) = 0;
    virtual I_Directory* RegisterISO_Dir(u32 location, u32 size, const char* name,
                                         const SystemTime& date, Directory* parent) = 0;
    virtual I_PlainFile* RegisterJolietFile(u32 location, u32 size, const char16_t* name,
                                            const SystemTime& date, Directory* parent) = 0;
    virtual I_PlainFile* RegisterISO_File(u32 location, u32 size, const char* name,
                                          const SystemTime& date, Directory* parent) = 0;
    virtual I_XA_File* RegisterXA_File(u32 location, u32 size, const char* name,
                                       const SystemTime& date, Directory* parent) = 0;
    virtual ~I_ISO_DirTree() = default;
};

// Owns the scanned tree. Within one scan every record becomes its own entry; a later scan of the
// other hierarchy pairs its records with the entries of an earlier one.
class ISO_DirTree : public I_ISO_DirTree {
  public:
    ISO_DirTree();
    Directory* GetRoot() override { return &root; }
    I_Directory* RegisterJolietDir(u32 location, u32 size, const char16_t* name,
                                   const SystemTime& date, Directory* parent) override;
    I_Directory* RegisterISO_Dir(u32 location, u32 size, const char* name, const SystemTime& date,
                                 Directory* parent) override;
    I_PlainFile* RegisterJolietFile(u32 location, u32 size, const char16_t* name,
                                    const SystemTime& date, Directory* parent) override;
    I_PlainFile* RegisterISO_File(u32 location, u32 size, const char* name, const SystemTime& date,
                                  Directory* parent) override;
    I_XA_File* RegisterXA_File(u32 location, u32 size, const char* name, const SystemTime& date,
                               Directory* parent) override;

    // RegisterJolietFile taking the name's storage.
    I_PlainFile* RegisterJolietFile(u32 location, u32 size, std::u16string&& name,
                                    const SystemTime& date, Directory* parent);
    // A new scan: nothing of the tree is claimed by it yet.
    void BeginScan();
    // The entry a record of this scan pairs with (null: a new one is made).
    void Prefer(I_File* entry) { preferred_ = entry; }
    bool Claimed(I_File* entry) const;
    // A file of an earlier scan with this extent (size above 0).
    I_File* FileAt(u32 location, u32 size) const;

  private:
    I_File* find(Directory* parent, u32 location, u32 size, bool dir);
    void claim(I_File* entry);
    void claim(File* entry);

    Directory root;
    u32 scan_ =
        0;  // the mark of the current scan (entries carry the mark of the scan that claimed them)
    bool pairing_ = false;  // an earlier scan left entries to pair with
    std::unordered_map<Directory*, std::unordered_multimap<u64, I_File*>> index_;
    std::unordered_map<u64, I_File*> files_;  // extents of files, for pairing folders
    I_File* preferred_ = nullptr;
};

class I_ISO_ScanImage {
  public:
    virtual void AddISO_Directory(u32 location, u32 size, Directory* directory,
                                  I_ISO_Format* format) = 0;
    virtual void AddJolietDirectory(u32 location, u32 size, Directory* directory,
                                    I_ISO_Format* format) = 0;
    virtual int ScanISO() = 0;
    virtual int ScanJoliet() = 0;
    virtual int Scan() = 0;
    virtual ~I_ISO_ScanImage() = default;
};

// An entry of a listing: its path from the root (names after '\\', as the scanned tree's walk
// gives them), its data size and its first sector.
using ListVisitor = std::function<void(const std::string& path, u32 size, u32 location)>;

class ISO_ScanImage : public I_ISO_ScanImage {
  public:
    ISO_ScanImage(I_ISO_Image* image, ISO_DirTree* tree) : image(image), tree(tree) {}
    void AddISO_Directory(u32 location, u32 size, Directory* directory,
                          I_ISO_Format* format) override;
    void AddJolietDirectory(u32 location, u32 size, Directory* directory,
                            I_ISO_Format* format) override;
    int ScanISO() override;
    int ScanJoliet() override;
    int Scan() override { return 0 | ScanJoliet(); }
    // The entries of one hierarchy in the order a walk of the scanned tree gives them (a folder,
    // then its entries; each folder's entries in the tree's order of names), read with every check
    // of the scan (a damaged hierarchy raises before the first entry) but without building the
    // tree: what a listing needs. 0 when the disc has no such hierarchy, as for the scans.
    int ListISO(const ListVisitor& visit);
    int ListJoliet(const ListVisitor& visit);

    // Deepest folder level a scan accepts.
    static constexpr int kMaxDepth = 255;

    struct Node;

  private:
    void read(u32 location, u32 size, bool joliet, int depth, Node& into);
    void merge(Node& node, Directory* parent, bool joliet);
    // Hands each record of one folder to `take` (which may take its strings), each checked; its
    // subfolders are not read. `again`: the folder was read before in this scan (its depth and
    // extent are known to be good).
    void readFolder(u32 location, u32 size, bool joliet, int depth, bool again,
                    const std::function<void(Node&)>& take);
    void check(u32 location, u32 size, bool joliet, int depth);
    void list(u32 location, u32 size, bool joliet, std::string& path, const ListVisitor& visit);
    // The root extent of a hierarchy's volume descriptor; false when the disc has none.
    bool rootExtent(u32 descriptorOffset, u8 type, bool joliet, u32& location, u32& size);
    int scan(u32 descriptorOffset, u8 type, bool joliet);
    int listing(u32 descriptorOffset, u8 type, bool joliet, const ListVisitor& visit);

    I_ISO_Image* image;
    ISO_DirTree* tree;
    ISO9660_Std stdFormat;
    ISO9660_Joliet jolietFormat;
    std::unordered_set<u32> scannedExtents_;
    // The folders without files of an earlier scan under each parent, in list order, and how
    // many of them are claimed already: built once per parent, so that pairing the empty folders
    // of a large folder stays linear.
    struct EmptyFolders {
        std::vector<I_File*> list;
        std::size_t next = 0;
    };
    std::unordered_map<Directory*, EmptyFolders> emptyFolders_;
    I_File* firstEmptyFolder(Directory* parent);
};

class I_ISO_ScanDisc {
  public:
    virtual void InitDisc(I_CDRClass* recorder) = 0;
    virtual int IsAnISO_Disc() = 0;
    virtual int IsAnISO_XA_Disc() = 0;
    virtual int ScanISO() = 0;
    virtual int ScanJoliet() = 0;
    virtual int Scan() = 0;
    virtual Directory* GetRoot() = 0;
    virtual ~I_ISO_ScanDisc() = default;
};

class ISO_ScanDisc : public I_ISO_ScanDisc {
  public:
    ISO_ScanDisc() : scanner(&image, &tree) {}
    void InitDisc(I_CDRClass* recorder) override { image.init(20, 20, recorder); }
    int IsAnISO_Disc() override { return image.IsAnISO_Disc(); }
    int IsAnISO_XA_Disc() override { return image.IsAnISO_XA_Disc(); }
    int ScanISO() override { return scanner.ScanISO(); }
    int ScanJoliet() override { return scanner.ScanJoliet(); }
    int Scan() override { return scanner.Scan(); }
    int ListISO(const ListVisitor& visit) { return scanner.ListISO(visit); }
    int ListJoliet(const ListVisitor& visit) { return scanner.ListJoliet(visit); }
    Directory* GetRoot() override { return tree.GetRoot(); }
    ISO_Image& Image() { return image; }

  private:
    ISO_Image image;
    ISO_DirTree tree;
    ISO_ScanImage scanner;
};

class I_ISO_ScanDisc_Flat {
  public:
    virtual void InitDisc(I_CDRClass* recorder) = 0;
    virtual int IsAnISO_Disc() = 0;
    virtual int IsAnISO_XA_Disc() = 0;
    virtual int ScanISO() = 0;
    virtual int ScanJoliet() = 0;
    virtual int Scan() = 0;
    virtual void Tree_Reset() = 0;
    virtual bool Tree_Next() = 0;
    virtual void Dir_ChangeDir(const char* path) = 0;
    virtual void Dir_ChangeDirISO(const char* path) = 0;
    virtual bool Dir_Up() = 0;
    virtual void Dir_Rewind() = 0;
    virtual bool Dir_Next() = 0;
    virtual void SwitchToFile(const char* path) = 0;
    virtual void SwitchToFileISO(const char* path) = 0;
    virtual const char* GetItemPath() = 0;
    virtual const char16_t* GetItemWidePath() = 0;
    virtual const char* GetItemISOPath() = 0;
    virtual const char* GetDirPath() = 0;
    virtual const char16_t* GetDirWidePath() = 0;
    virtual const char* GetDirISOPath() = 0;
    virtual const char* GetItemName() = 0;
    virtual const char16_t* GetItemWideName() = 0;
    virtual const char* GetItemISOName() = 0;
    virtual const SystemTime* GetItemDate() = 0;
    virtual int ItemIsPlainFile() = 0;
    virtual int ItemIsDirectory() = 0;
    virtual int ItemIsXA_File() = 0;
    virtual u32 GetItemLocation() = 0;
    virtual u32 GetItemSize() = 0;
    virtual u16 GetXA_User() = 0;
    virtual u16 GetXA_Group() = 0;
    virtual u16 GetXA_Attributes() = 0;
    virtual u8 GetXA_FileID() = 0;
    virtual ~I_ISO_ScanDisc_Flat() = default;
    virtual u16 GetItemDataAux() = 0;
};

class ISO_ScanDisc_Flat : public I_ISO_ScanDisc_Flat {
  public:
    void InitDisc(I_CDRClass* recorder) override { disc.InitDisc(recorder); }
    int IsAnISO_Disc() override { return disc.IsAnISO_Disc(); }
    int IsAnISO_XA_Disc() override { return disc.IsAnISO_XA_Disc(); }
    int ScanISO() override { return disc.ScanISO(); }
    int ScanJoliet() override { return disc.ScanJoliet(); }
    int Scan() override { return disc.Scan(); }
    void Tree_Reset() override;
    bool Tree_Next() override;
    void Dir_ChangeDir(const char* path) override;
    void Dir_ChangeDirISO(const char* path) override;
    bool Dir_Up() override;
    void Dir_Rewind() override;
    bool Dir_Next() override;
    void SwitchToFile(const char* path) override;
    void SwitchToFileISO(const char* path) override;
    const char* GetItemPath() override;
    const char16_t* GetItemWidePath() override;
    const char* GetItemISOPath() override;
    const char* GetDirPath() override;
    const char16_t* GetDirWidePath() override;
    const char* GetDirISOPath() override;
    const char* GetItemName() override;
    const char16_t* GetItemWideName() override;
    const char* GetItemISOName() override;
    const SystemTime* GetItemDate() override;
    int ItemIsPlainFile() override;
    int ItemIsDirectory() override;
    int ItemIsXA_File() override;
    u32 GetItemLocation() override;
    u32 GetItemSize() override;
    u16 GetXA_User() override;
    u16 GetXA_Group() override;
    u16 GetXA_Attributes() override;
    u8 GetXA_FileID() override;
    ~ISO_ScanDisc_Flat() override = default;
    u16 GetItemDataAux() override;

    ISO_ScanDisc& Disc() { return disc; }

    struct ScanPosition {
        Directory* dir = nullptr;
        I_File* item = nullptr;
        std::string dirPath;
        std::u16string dirWidePath;
        std::string dirISOPath;
        std::string itemPath;
        std::u16string itemWidePath;
        std::string itemISOPath;
    };

  private:
    void changeDir(const char* path, bool iso, const char* method, const char* unit, int lineAbove,
                   int lineMissing);
    void switchTo(const char* path, bool iso, const char* method, int lineAbove, int lineMissing,
                  int lineNoFile, int lineNoBase);
    I_File* item(const char* method);
    Directory* navigationDir(const char* method);
    static void ComputeDirPaths(ScanPosition& p, Directory* d);
    static void ComputeItemPaths(ScanPosition& p);
    static void CopyDir(ScanPosition& to, const ScanPosition& from);
    static void CopyItem(ScanPosition& to, const ScanPosition& from);
    ScanPosition& current();
    ScanPosition& materialize();

    ISO_ScanDisc disc;
    ScanPosition treePosition, dirPosition, currentItem;
    bool treeIsCurrent_ = false;  // the tree walk moved last: currentItem is treePosition
};

I_ISO_ScanDisc_Flat* CreateScanDiscFlat();

}  // namespace talmo::iso
