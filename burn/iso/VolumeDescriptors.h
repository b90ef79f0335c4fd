// Primary (ECMA-119 8.4) and Joliet supplementary (8.5) volume descriptors as sector images.
#pragma once

#include "Chunk.h"
#include "Tree.h"
#include "Utils.h"

namespace talmo::iso {

// Byte offsets of the descriptor fields.
namespace pvd {
constexpr u32 Type = 0, StandardId = 1, Version = 6, Flags = 7, SystemId = 8, VolumeId = 40,
              VolumeSpaceSize = 80, EscapeSequences = 88, VolumeSetSize = 120,
              VolumeSequenceNumber = 124, LogicalBlockSize = 128, PathTableSize = 132,
              LPathTable = 140, OptLPathTable = 144, MPathTable = 148, OptMPathTable = 152,
              RootDirectory = 156, VolumeSetId = 190, PublisherId = 318, DataPreparerId = 446,
              ApplicationId = 574, CopyrightFileId = 702, AbstractFileId = 739,
              BibliographicFileId = 776, CreationDT = 813, ModificationDT = 830, ExpirationDT = 847,
              EffectiveDT = 864, FileStructureVersion = 881, ApplicationUse = 883,
              XaSignature = 1024, XaFlags = 1032, XaStartupDir = 1034, XaReserved = 1042;
}  // namespace pvd

class PrimaryVolumeDescriptor : public VolumeDescriptor {
  public:
    PrimaryVolumeDescriptor();

    virtual void SetRawData(u32 offset, const void* bytes, u32 count);
    virtual void SetVolumeSpaceSize(u32 sectors);
    virtual void SetRootRecordingDate(int year, int month, int day, int hour, int minute,
                                      int second, int hundredths);
    virtual void SetL_PathTableLocation(u32 sector);
    virtual void SetM_PathTableLocation(u32 value);
    virtual void SetPathTableSize(u32 bytes);
    virtual void SetRootDirectoryData(u32 location, u32 size);
    virtual void Dump();
    virtual _ISO_Directory* GetRootDirectoryRecord();
    virtual void SetSystemIdentifier(const char* text);
    virtual void SetVolumeIdentifier(const char* text);
    virtual void SetVolumeSetIdentifier(const char* text);
    virtual void SetPublisherIdentifier(const char* text);
    virtual void SetDataPreparerIdentifier(const char* text);
    virtual void SetApplicationIdentifier(const char* text);
    virtual void SetCopyrightFileIdentifier(const char* text);
    virtual void SetAbstractFileIdentifier(const char* text);
    virtual void SetBibliographicFileIdentifier(const char* text);
    virtual void SetVolumeCreationDT(const SystemTime& t);
    virtual void SetVolumeModificationDT(const SystemTime& t);
    virtual void SetVolumeExpirationDT(const SystemTime& t);
    virtual void SetVolumeEffectiveDT(const SystemTime& t);
    virtual void GetVolumeCreationDT(SystemTime* t);
    virtual void GetVolumeModificationDT(SystemTime* t);
    virtual void GetVolumeExpirationDT(SystemTime* t);
    virtual void GetVolumeEffectiveDT(SystemTime* t);
    virtual void SetXA_Signature();
    virtual void SetXA_StartupDirectory(const char* text);

  protected:
    void init();
    // A narrow identifier field: the text, the rest of the field blank.
    virtual void setText(u32 offset, u32 width, const char* text);
    void setDate(u32 offset, const SystemTime& t);
    void getDate(u32 offset, SystemTime* t);
};

class SupplementaryVolumeDescriptor : public PrimaryVolumeDescriptor {
  public:
    SupplementaryVolumeDescriptor();

    void Dump() override {}
    virtual void SetSystemIdentifierW(const char16_t* text);
    virtual void SetVolumeIdentifierW(const char16_t* text);
    virtual void SetVolumeSetIdentifierW(const char16_t* text);
    virtual void SetPublisherIdentifierW(const char16_t* text);
    virtual void SetDataPreparerIdentifierW(const char16_t* text);
    virtual void SetApplicationIdentifierW(const char16_t* text);
    virtual void SetCopyrightFileIdentifierW(const char16_t* text);
    virtual void SetAbstractFileIdentifierW(const char16_t* text);
    virtual void SetBibliographicFileIdentifierW(const char16_t* text);

  protected:
    // UCS-2 big-endian: narrow text is decoded from UTF-8 and mapped for Joliet.
    void setText(u32 offset, u32 width, const char* text) override;
    void setWide(u32 offset, u32 width, const char16_t* text, bool map);
};

// The volume descriptor set terminator (type 255).
void InitTerminator(VolumeDescriptor& terminator);

}  // namespace talmo::iso
