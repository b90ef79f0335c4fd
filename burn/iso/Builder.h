// The image builder: directory record blocks, the per-tree directory registries with their path
// tables, the image manager with its current directory, add operations, placement and data stream.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Chunk.h"
#include "FormatBundles.h"
#include "Tree.h"
#include "VolumeDescriptors.h"

namespace talmo::iso {

// Declares how one tree of directories becomes an ISO 9660 image with a Joliet tree beside it. The
// manager's add operations fill a single Directory tree, while two registries, one for each
// format, hold an ISO_DirStructure for a directory with the records that tree writes for it. Those
// structures hang on their Directory as named listener objects, which is how StructureOf finds
// them again. Placement gathers the parts of the image into chunks of sectors, and the extent and
// data calls read from these, so the image has to be placed before it is read.
class ISO_DirStructure;

// Listener interface a directory structure calls when it is created and destroyed.
class I_ISO9660_FilesystemManager {
  public:
    // The level travels with the pointer because the registry files its structures by level; both
    // calls for one structure have to give the same value.
    virtual void RegisterDirectory(ISO_DirStructure* structure, int level) = 0;
    virtual void UnregisterDirectory(ISO_DirStructure* structure, int level) = 0;
    virtual u32 get_id() = 0;
    virtual ~I_ISO9660_FilesystemManager() = default;
};

// Joins the two roles of a directory block: it listens to changes of its Directory, and it is a
// piece of image data that can be placed at a sector and copied out.
class I_ISO_DirStructure : public I_DirListener, public I_Chunk {};

// One directory's records for one tree, in whole sectors.
class ISO_DirStructure : public I_ISO_DirStructure {
  public:
    // The format decides which of the two trees the block is for, and thereby whether identifiers
    // are 8-bit or UCS-2. The pointers are stored as given, so what they name must outlive the
    // structure's use of them.
    ISO_DirStructure(I_ISO_Format* format, Directory* directory, int level,
                     ISO_DirStructure* parent, _ISO_Directory* rootEntry,
                     I_ISO9660_FilesystemManager* registry);

    void NotifyDelete() override;
    void NotifyChange() override;
    ~ISO_DirStructure() override;
    std::string GetDirName() const;
    Directory* GetDir() const { return directory_; }
    // Looks up by name, which cannot tell apart two children of an equal name; RecordFor goes by
    // the child itself.
    _ISO_Directory* GetISO_Dir(const char* name);
    _ISO_Directory* GetParentEntry();
    ISO_DirStructure* GetParentStructure() const { return parent_; }
    // The number comes from the path-table order, where a parent stands before its children, so a
    // child's path-table record can name a parent that is already numbered.
    void SetDirNumber(u16 number) { dirNumber_ = number; }
    // A relative file's location counts from the data start, so its final sector can be recorded
    // only when that start is known. With a data start of 30, relative sector 10 becomes sector
    // 40.
    void UpdateISO_Entries(u32 dataStart);
    u16 GetDirNumber() const { return dirNumber_; }
    void BuildAndPrint();

    // Both sizes are those of the whole block, padding included: records that end at byte 2100
    // give a size of 4096.
    u32 GetSize() override { return blockSize_; }
    u32 GetDataSize() override { return blockSize_; }
    u32 GetSectorCount() override { return sectorCount_; }
    u32 GetLocation() override { return location_; }
    // The cursor and the remaining count are passed by address, so that several chunks can fill
    // one buffer in turn, with the position carried from one to the next.
    u32 GetData(char** cursor, u32* remaining, u32 offset) override {
        return CopyChunkData(block_.get(), blockSize_, cursor, remaining, offset);
    }
    void SetLocation(u32 sector, u32 dataStart) override;
    std::string GetEntryName(const I_File* entry) const;

    int Level() const { return level_; }
    // The record written for a child, found by identity (null when the tree leaves it out).
    _ISO_Directory* RecordFor(const I_File* entry);
    // The identifier a child carries in this block: ISO bytes, or big-endian UCS-2 for Joliet.
    const std::string* IdentifierFor(const I_File* entry) const;
    // Whether the tree lists this directory (itself and every folder above it).
    bool Included() const { return included_; }
    // Gives direct access to the owned bytes. The pointer is good only while block_ holds that
    // same array, so it should be fetched anew after a rebuild.
    u8* Block() { return block_.get(); }
    // This string is half of the key under which StructureOf looks a structure up; the object has
    // to be stored on the directory under exactly the same text.
    static constexpr const char* kInterface = "I_ISO_DirStructure";

  private:
    // One planned record of the block. The identifier is kept in two forms for Joliet, as units to
    // work with and as the big-endian bytes to write: the letter A is unit 0x0041 and bytes 00 41.
    struct Slot {
        I_File* entry;         // null for "." and ".."
        std::string ident;     // as recorded
        std::u16string units;  // Joliet identifier units
        // A record's length is a single byte on the disc, so 255 is the limit. It is 33 bytes plus
        // the identifier, plus one if the identifier's length is even: README.TXT;1 has 12 bytes
        // and gives 33 + 12 + 1 = 46.
        u8 length = 0;
        // Offsets are not a plain sum of lengths, since a record may not cross a sector: one of 46
        // bytes that would start at 2030 has to start at 2048, with the gap left as zeros.
        u32 offset = 0;
    };
    u32 comp_dir_size();
    void build();
    void collect();
    // A folder's size and sector stand in its own record and also in the one its parent holds for
    // it, so a change to either must be carried to the parent's block.
    void update_parent_dir_entry_size(u32 size);
    void update_parent_dir_entry_location(u32 sector);
    // The format id alone separates the two trees; it is the same 2 that a Joliet scan returns.
    bool joliet() const { return format_->FormatId() == 2; }

    // Plain pointers to objects kept elsewhere; of the members here, block_ is the one with an
    // owning pointer.
    I_ISO9660_FilesystemManager* registry_;
    Directory* directory_;
    ISO_DirStructure* parent_;
    _ISO_Directory* rootEntry_;
    I_ISO_Format* format_;
    std::vector<Slot> records_;
    // Holds positions in records_, not addresses, so growth of the vector does no harm, but a
    // reordering of the slots makes the map stale. The slots for "." and ".." have no entry to be
    // found by.
    std::map<const I_File*, std::size_t> index_;
    int level_;
    std::unique_ptr<u8[]> block_;
    u32 blockSize_ = 0;
    u32 sectorCount_ = 0;
    u32 location_ = 0;
    // The path table stores a parent's number in 16 bits, which limits how many folders can be
    // numbered. Numbers start at 1, so 0 means none has been given.
    u16 dirNumber_ = 0;
    bool included_ = true;
    std::string objectName_;
};

// The directory structure that tree `treeId` keeps on a directory of the tree.
inline ISO_DirStructure* StructureOf(Directory* d, u32 treeId) {
    // The cast is unchecked: the object name, such as iso_dir1 for tree 1, and the interface
    // string are the only guarantee of the type. Nothing but an ISO_DirStructure may be stored
    // under that pair. A null result stays null.
    return static_cast<ISO_DirStructure*>(
        d->GetObject("iso_dir" + std::to_string(treeId), ISO_DirStructure::kInterface));
}

// The name an entry carries in the Joliet tree once the image is laid out (after
// `LeadingSectors` or `PlaceImage`): its identifier's units without the version; empty when the
// tree does not list it. A name cut, numbered or with a character Joliet forbids differs from
// the entry's own.
std::u16string JolietNameOf(const I_File* entry);

// Three-way comparison of identifiers in ECMA-119 order (9.3): name, then extension, each padded
// with spaces, then the version descending; a directory identifier is a name alone. Joliet
// identifiers are compared as UCS-2 units.
int CompareIdentifiers(const std::string& a, bool aDir, const std::string& b, bool bDir, bool ucs2);

class ISO9660_FilesystemManager;

// The abstract face of the image manager. Reserved36 and Reserved37 carry their own place in
// declaration order, counted from BeginSession as 0, so a virtual inserted above them breaks that
// numbering; additions belong at the end.
class I_DM_Format {
  public:
    virtual void BeginSession() = 0;
    virtual void SetSessionParms(u32 start, u32 flags) = 0;
    virtual void SetSystemIdentifier(const char* text) = 0;
    virtual void SetVolumeIdentifier(const char* text) = 0;
    virtual void SetVolumeSetIdentifier(const char* text) = 0;
    virtual void SetPublisherIdentifier(const char* text) = 0;
    virtual void SetDataPreparerIdentifier(const char* text) = 0;
    virtual void SetApplicationIdentifier(const char* text) = 0;
    virtual void SetCopyrightFileIdentifier(const char* text) = 0;
    virtual void SetAbstractFileIdentifier(const char* text) = 0;
    virtual void SetBibliographicFileIdentifier(const char* text) = 0;
    virtual void SetXA_StartupDirectory(const char* name) = 0;
    virtual u32 GetSessionStart() = 0;
    virtual u32 GetSessionFlags() = 0;
    virtual void SetVolumeCreationDT(const SystemTime* t) = 0;
    virtual void SetVolumeModificationDT(const SystemTime* t) = 0;
    virtual void SetVolumeExpirationDT(const SystemTime* t) = 0;
    virtual void SetVolumeEffectiveDT(const SystemTime* t) = 0;
    virtual void GetVolumeCreationDT(SystemTime* t) = 0;
    virtual void GetVolumeModificationDT(SystemTime* t) = 0;
    virtual void GetVolumeExpirationDT(SystemTime* t) = 0;
    virtual void GetVolumeEffectiveDT(SystemTime* t) = 0;
    virtual I_File* AddFile(const char* path, u32 size, u32 location, u16 aux,
                            const char* isoName) = 0;
    virtual I_File* add_file(const char* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_File* AddFileXA(const char* path, u32 size, u32 location, u16 aux,
                              const SystemTime* date, u16 attributes, u8 fileNumber, u16 groupId,
                              u16 userId) = 0;
    virtual I_Directory* CreatePath(const char* path, const char* isoPath) = 0;
    virtual I_Directory* add_path(const char* path, const SystemTime* date,
                                  const char* isoPath) = 0;
    virtual I_File* AddPath(const char* path, u32 size, u32 location, u16 aux,
                            const char* isoPath) = 0;
    virtual I_File* add_path(const char* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_File* AddPathXA(const char* path, u32 size, u32 location, u16 aux,
                              const SystemTime* date, u16 attributes, u8 fileNumber, u16 groupId,
                              u16 userId) = 0;
    virtual I_Directory* CreateDir(const char* path, const char* isoName) = 0;
    virtual I_Directory* create_dir(const char* path, const SystemTime* date,
                                    const char* isoPath) = 0;
    virtual void ChangeDirISO(const char* path) = 0;
    virtual void ChangeDir(const char* path) = 0;
    virtual const char* GetCurrentDirName() = 0;
    virtual const char* GetCurrentDirISOName() = 0;
    virtual void Reserved36() = 0;
    virtual void Reserved37() = 0;
    // Lays the image out from the tree as it stands. Entries added later are not part of that
    // layout, so additions come first, then this call, then the extent and data calls.
    virtual void PlaceImage() = 0;
    virtual u32 GetExtentCount() = 0;
    virtual int GetNextExtent(u32* first, u32* last) = 0;
    virtual void GetData(char* buffer, u32 first, u32 count) = 0;
    virtual void DumpTree() = 0;
    virtual void WriteData(u32 sector, u32 offset, const void* data, u32 length) = 0;
    virtual void UpdateISO_Entries(u32 dataStart) = 0;
    virtual I_File* GetFile(const char* path) = 0;
    virtual ~I_DM_Format() = default;
    virtual void SetJolietSystemIdentifier(const char16_t* text) = 0;
    virtual void SetJolietVolumeIdentifier(const char16_t* text) = 0;
    virtual void SetJolietVolumeSetIdentifier(const char16_t* text) = 0;
    virtual void SetJolietPublisherIdentifier(const char16_t* text) = 0;
    virtual void SetJolietDataPreparerIdentifier(const char16_t* text) = 0;
    virtual void SetJolietApplicationIdentifier(const char16_t* text) = 0;
    virtual void SetJolietCopyrightFileIdentifier(const char16_t* text) = 0;
    virtual void SetJolietAbstractFileIdentifier(const char16_t* text) = 0;
    virtual void SetJolietBibliographicFileIdentifier(const char16_t* text) = 0;
    virtual I_File* add_file(const char16_t* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_Directory* add_path(const char16_t* path, const SystemTime* date,
                                  const char* isoPath) = 0;
    virtual I_File* add_path(const char16_t* path, u32 size, u32 location, u16 aux,
                             const SystemTime* date, const char* isoPath) = 0;
    virtual I_File* add_file_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                                const SystemTime* date, const char* isoPath, u16 attributes,
                                u8 fileNumber, u16 groupId, u16 userId) = 0;
    virtual I_File* add_path_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                                const SystemTime* date, const char* isoPath, u16 attributes,
                                u8 fileNumber, u16 groupId, u16 userId) = 0;
    virtual I_Directory* create_dir(const char16_t* path, const SystemTime* date,
                                    const char* isoPath) = 0;
};

// Owns the state shared by all operations: the tree's root, the current directory, the
// descriptors, and a registry for each tree. An entry is added once to the common Directory tree,
// and the two registries differ only in the records they derive from it.
class ISO9660_FilesystemManager : public I_DM_Format {
  public:
    using sector = SectorBuffer;

    // The directory-structure registry of one tree, with its path tables.
    class filesystem_structures : public I_ISO9660_FilesystemManager {
      public:
        ~filesystem_structures() override;
        // Must come before other use: until then the format, descriptor, root structure and level
        // map are all null. The format and descriptor are kept as pointers and have to stay in
        // place.
        void init(u32 treeId, I_ISO_Format* format, PrimaryVolumeDescriptor* descriptor,
                  Directory* root);
        ISO_DirStructure* new_subdir(Directory* directory);
        void RegisterDirectory(ISO_DirStructure* structure, int level) override;
        void UnregisterDirectory(ISO_DirStructure* structure, int level) override;
        u32 get_id() override { return tree_id; }
        // The current structure and level are this tree's counterpart of the manager's cwd. They
        // have to move along with it, or a new folder would be given the wrong parent or level.
        void enter_dir(Directory* directory);
        void reset_dir(Directory* root);
        void leave_dir(Directory* parent);
        // There is room for one saved place and its level, not a stack: a second push before the
        // pop replaces the first.
        void push_dir();
        void pop_dir();
        // Counted in bytes, before rounding. A path-table record takes 8 bytes plus the
        // identifier, plus a pad byte if that is odd: the root takes 8 + 1 + 1 = 10 and a folder
        // DOCS takes 8 + 4 = 12, so together they need 22.
        u32 ptable_size();
        // Rounds up to whole sectors: 2048 bytes give 1, 2049 give 2, and 0 gives 0.
        u32 ptable_sectors() { return (ptable_size() + 2047) / 2048; }
        // The L table is little-endian and the M table big-endian, with the same records in the
        // same order; sector 19 is 13 00 00 00 in one and 00 00 00 13 in the other. No buffer size
        // is passed, so the caller must provide at least ptable_size() bytes.
        void gen_path_table_L(u8* buffer);
        void gen_path_table_M(u8* buffer);

        // The structures the tree lists, in path-table order (level, parent number, identifier);
        // numbers them from 1.
        std::vector<ISO_DirStructure*> ordered();
        // Dereferences levels_ without a test, so it may be called only once init has run.
        const std::map<int, std::vector<ISO_DirStructure*>>& levels() const { return *levels_; }
        ISO_DirStructure* root_structure() const { return root_struct; }
        I_ISO_Format* format() const { return format_; }

      private:
        void gen_path_table(u8* buffer, bool bigEndian);
        u32 tree_id = 0;
        ISO_DirStructure* root_struct = nullptr;
        I_ISO_Format* format_ = nullptr;
        ISO_DirStructure* current = nullptr;
        ISO_DirStructure* saved = nullptr;
        int level = 0;
        int saved_level = 0;
        std::unique_ptr<std::map<int, std::vector<ISO_DirStructure*>>> levels_;
        PrimaryVolumeDescriptor* descriptor = nullptr;
    };

    // A run of sectors that is read as a unit, with the pieces that fill it in order. The items
    // are borrowed pointers, valid only as long as the objects they name exist.
    struct chunk {
        u32 first = 0;
        u32 last = 0;
        std::vector<I_Chunk*> items;
        u32 GetData(char** cursor, u32* remaining, u32 offset);
    };

    ISO9660_FilesystemManager();
    explicit ISO9660_FilesystemManager(Directory* root);
    // The registries keep pointers to a format and a descriptor, which are members of the manager;
    // a copied manager's registries would still point into the first one.
    ISO9660_FilesystemManager(const ISO9660_FilesystemManager&) = delete;
    ISO9660_FilesystemManager& operator=(const ISO9660_FilesystemManager&) = delete;

    // Does nothing, so it does not clear the tree or the session values; those change through
    // SetSessionParms.
    void BeginSession() override {}
    void SetSessionParms(u32 start, u32 flags) override;
    void SetSystemIdentifier(const char* text) override;
    void SetVolumeIdentifier(const char* text) override;
    void SetVolumeSetIdentifier(const char* text) override;
    void SetPublisherIdentifier(const char* text) override;
    void SetDataPreparerIdentifier(const char* text) override;
    void SetApplicationIdentifier(const char* text) override;
    void SetCopyrightFileIdentifier(const char* text) override;
    void SetAbstractFileIdentifier(const char* text) override;
    void SetBibliographicFileIdentifier(const char* text) override;
    // Goes to the primary descriptor alone; the Joliet descriptor is left as it is.
    void SetXA_StartupDirectory(const char* name) override { pvd.SetXA_StartupDirectory(name); }
    u32 GetSessionStart() override { return session_start; }
    u32 GetSessionFlags() override { return session_flags; }
    void SetVolumeCreationDT(const SystemTime* t) override;
    void SetVolumeModificationDT(const SystemTime* t) override;
    void SetVolumeExpirationDT(const SystemTime* t) override;
    void SetVolumeEffectiveDT(const SystemTime* t) override;
    void GetVolumeCreationDT(SystemTime* t) override;
    void GetVolumeModificationDT(SystemTime* t) override;
    void GetVolumeExpirationDT(SystemTime* t) override;
    void GetVolumeEffectiveDT(SystemTime* t) override;
    I_File* AddFile(const char* path, u32 size, u32 location, u16 aux,
                    const char* isoName) override;
    I_File* add_file(const char* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                     const char* isoPath) override;
    I_File* AddFileXA(const char* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                      u16 attributes, u8 fileNumber, u16 groupId, u16 userId) override;
    I_Directory* CreatePath(const char* path, const char* isoPath) override;
    I_Directory* add_path(const char* path, const SystemTime* date, const char* isoPath) override;
    I_File* AddPath(const char* path, u32 size, u32 location, u16 aux,
                    const char* isoPath) override;
    I_File* add_path(const char* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                     const char* isoPath) override;
    I_File* AddPathXA(const char* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                      u16 attributes, u8 fileNumber, u16 groupId, u16 userId) override;
    I_Directory* CreateDir(const char* path, const char* isoName) override;
    I_Directory* create_dir(const char* path, const SystemTime* date, const char* isoPath) override;
    void ChangeDirISO(const char* path) override;
    void ChangeDir(const char* path) override;
    // The pointer reaches into the name held by the current directory, so a caller that needs it
    // beyond a rename or removal must copy the text.
    const char* GetCurrentDirName() override { return cwd->GetName().c_str(); }
    const char* GetCurrentDirISOName() override { return cwd->GetISOName().c_str(); }
    void Reserved36() override {}
    void Reserved37() override {}
    void PlaceImage() override;
    // Counts the chunks of the last placement and is 0 as long as none has been made.
    u32 GetExtentCount() override { return static_cast<u32>(chunks.size()); }
    int GetNextExtent(u32* first, u32* last) override;
    void GetData(char* buffer, u32 first, u32 count) override;
    void DumpTree() override;
    void WriteData(u32 sector, u32 offset, const void* data, u32 length) override;
    void UpdateISO_Entries(u32 dataStart) override;
    I_File* GetFile(const char* path) override;
    ~ISO9660_FilesystemManager() override;
    void SetJolietSystemIdentifier(const char16_t* text) override;
    void SetJolietVolumeIdentifier(const char16_t* text) override;
    void SetJolietVolumeSetIdentifier(const char16_t* text) override;
    void SetJolietPublisherIdentifier(const char16_t* text) override;
    void SetJolietDataPreparerIdentifier(const char16_t* text) override;
    void SetJolietApplicationIdentifier(const char16_t* text) override;
    void SetJolietCopyrightFileIdentifier(const char16_t* text) override;
    void SetJolietAbstractFileIdentifier(const char16_t* text) override;
    void SetJolietBibliographicFileIdentifier(const char16_t* text) override;
    I_File* add_file(const char16_t* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                     const char* isoPath) override;
    I_Directory* add_path(const char16_t* path, const SystemTime* date,
                          const char* isoPath) override;
    I_File* add_path(const char16_t* path, u32 size, u32 location, u16 aux, const SystemTime* date,
                     const char* isoPath) override;
    I_File* add_file_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                        const SystemTime* date, const char* isoPath, u16 attributes, u8 fileNumber,
                        u16 groupId, u16 userId) override;
    I_File* add_path_xa(const char16_t* path, u32 size, u32 location, u16 aux,
                        const SystemTime* date, const char* isoPath, u16 attributes, u8 fileNumber,
                        u16 groupId, u16 userId) override;
    I_Directory* create_dir(const char16_t* path, const SystemTime* date,
                            const char* isoPath) override;

    // Current directory (the manager's walks).
    Directory* EnterDirectory(Directory* sub);
    Directory* ResetToRoot();
    Directory* LeaveDirectory();
    Directory* PushDir();
    Directory* PopDir();

    // Only stores the value. An image already placed keeps its layout, so this has to be called
    // before placement.
    void SetPTableOffset(u32 sectors) { ptable_offset = sectors; }
    Directory* Root() const { return root; }
    Directory* Cwd() const { return cwd; }
    PrimaryVolumeDescriptor& Primary() { return pvd; }
    SupplementaryVolumeDescriptor& Joliet() { return svd; }
    filesystem_structures& IsoStructs() { return iso_structs; }
    filesystem_structures& JolietStructs() { return joliet_structs; }
    const std::vector<chunk>& Chunks() const { return chunks; }
    u32 DataStart() const { return data_start; }
    u32 PTableOffset() const { return ptable_offset; }
    // Sectors of file data after the data start (relative and absolute files alike).
    u32 VolumeSpaceSize() const;

    // Path walks shared by the add operations (public for the templates in the source).
    struct Impl;

  private:
    friend struct Impl;
    void init();
    // Keeps track of where file data ends, so that the volume's size is known without walking the
    // tree. For example, 5000 bytes at sector 10 fill 3 sectors, which makes 13 the next free one.
    void NoteExtent(u32 location, u32 size, u16 aux);
    void AttachTree(Directory* root);
    void attach(Directory* dir);
    void Place();
    // One chunk is open at a time: StartChunk gives its first sector, AddToChunk appends pieces in
    // disc order, and EndChunk closes it with its last sector. AddToChunk names no chunk, so it
    // depends on a preceding StartChunk.
    void StartChunk(u32 first);
    void AddToChunk(I_Chunk* item);
    void EndChunk(u32 last);

    u32 session_start = 0;
    // Sectors 16 and 17 hold the primary and the Joliet descriptor and 18 the terminator, so 19 is
    // the first one free for path tables.
    u32 ptable_offset = 19;
    u32 session_flags = 3;
    Directory* root = nullptr;
    u32 owns_root = 0;
    // Used without a null test by the name getters and by ChangeDir, so it must point to a folder
    // of the tree whenever those are called.
    Directory* cwd = nullptr;
    // A single saved folder, matching the single saved structure in each registry; all three have
    // to be saved and restored together.
    Directory* saved_cwd = nullptr;
    PrimaryVolumeDescriptor pvd;
    SupplementaryVolumeDescriptor svd;
    VolumeDescriptor terminator;
    // The furthest end of file data: sectors after the data start for relative files, absolute
    // sectors for files kept from an earlier session.
    u32 max_relative_end = 0;
    // Kept apart from the relative end because the two count from different origins and can be
    // compared only after the data start is added to the relative one.
    u32 max_absolute_end = 0;
    u32 data_start = 0;
    std::vector<chunk> chunks;
    // The position of GetNextExtent lives in the manager, so two loops over the extents cannot run
    // at once without taking results from each other.
    std::size_t chunk_cursor = 0;
    // The formats stand before the registries that point to them. Members are destroyed in reverse
    // order, so the registries go first, while their formats still exist.
    ISO9660_Std std_format;
    ISO9660_Joliet joliet_format;
    filesystem_structures iso_structs;
    filesystem_structures joliet_structs;
    // Each tree needs its table in both byte orders, which makes four buffers; a change in the
    // folders makes all of them stale.
    sector iso_ptable_L, iso_ptable_M, joliet_ptable_L, joliet_ptable_M;
};

}  // namespace talmo::iso
