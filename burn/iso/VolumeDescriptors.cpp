#include "VolumeDescriptors.h"

#include <cstring>

namespace talmo::iso {

PrimaryVolumeDescriptor::PrimaryVolumeDescriptor() {
    init();
}

void PrimaryVolumeDescriptor::init() {
    std::memset(image_, 0, sizeof image_);
    image_[pvd::Type] = 1;
    std::memcpy(image_ + pvd::StandardId, "CD001", 5);
    image_[pvd::Version] = 1;
    image_[pvd::Flags] = 0;
    SetSystemIdentifier(nullptr);
    SetVolumeIdentifier(nullptr);
    ISO_SetBoth16(image_ + pvd::VolumeSetSize, 1);
    ISO_SetBoth16(image_ + pvd::VolumeSequenceNumber, 1);
    ISO_SetBoth16(image_ + pvd::LogicalBlockSize, 2048);
    SetVolumeSpaceSize(406000);
    ISO_Dir_InitThisDir(GetRootDirectoryRecord());
    SetVolumeSetIdentifier(nullptr);
    SetPublisherIdentifier(nullptr);
    SetDataPreparerIdentifier(nullptr);
    SetApplicationIdentifier(nullptr);
    SetCopyrightFileIdentifier(nullptr);
    SetAbstractFileIdentifier(nullptr);
    SetBibliographicFileIdentifier(nullptr);
    ISO_VolDate_SetUnspecified(image_ + pvd::CreationDT);
    ISO_VolDate_SetUnspecified(image_ + pvd::ModificationDT);
    ISO_VolDate_SetUnspecified(image_ + pvd::ExpirationDT);
    ISO_VolDate_SetUnspecified(image_ + pvd::EffectiveDT);
    image_[pvd::FileStructureVersion] = 1;
}

void PrimaryVolumeDescriptor::SetRawData(u32 offset, const void* bytes, u32 count) {
    std::memcpy(image_ + offset, bytes, count);
}
void PrimaryVolumeDescriptor::SetVolumeSpaceSize(u32 sectors) {
    ISO_SetBoth32(image_ + pvd::VolumeSpaceSize, sectors);
}
void PrimaryVolumeDescriptor::SetRootRecordingDate(int year, int month, int day, int hour,
                                                   int minute, int second, int) {
    ISO_Dir_SetRecordingDate(GetRootDirectoryRecord()->RecordingDT, year, month, day, hour, minute,
                             second);
}
void PrimaryVolumeDescriptor::SetL_PathTableLocation(u32 sector) {
    for (int i = 0; i < 4; ++i)
        image_[pvd::LPathTable + i] = static_cast<u8>(sector >> (8 * i));
}
void PrimaryVolumeDescriptor::SetM_PathTableLocation(u32 value) {
    // Stored in machine order; the caller passes the sector already byte-swapped.
    for (int i = 0; i < 4; ++i)
        image_[pvd::MPathTable + i] = static_cast<u8>(value >> (8 * i));
}
void PrimaryVolumeDescriptor::SetPathTableSize(u32 bytes) {
    ISO_SetBoth32(image_ + pvd::PathTableSize, bytes);
}
void PrimaryVolumeDescriptor::SetRootDirectoryData(u32 location, u32 size) {
    ISO_Dir_SetData(GetRootDirectoryRecord(), location, size);
}
void PrimaryVolumeDescriptor::Dump() {
    SystemLog& log = SystemLog::Instance();
    log << "VolumeDescriptorType " << static_cast<int>(image_[0]) << '\n';
    if (std::memcmp(image_ + pvd::XaSignature, "CD-XA001", 8) == 0)
        log << "CD-XA001 signature found" << '\n';
}
_ISO_Directory* PrimaryVolumeDescriptor::GetRootDirectoryRecord() {
    return reinterpret_cast<_ISO_Directory*>(image_ + pvd::RootDirectory);
}

void PrimaryVolumeDescriptor::setText(u32 offset, u32 width, const char* text) {
    std::memset(image_ + offset, ' ', width);
    if (!text) return;
    std::size_t n = std::min<std::size_t>(std::strlen(text), width);
    std::memcpy(image_ + offset, text, n);
}

void PrimaryVolumeDescriptor::SetSystemIdentifier(const char* t) {
    setText(pvd::SystemId, 32, t);
}
void PrimaryVolumeDescriptor::SetVolumeIdentifier(const char* t) {
    setText(pvd::VolumeId, 32, t);
}
void PrimaryVolumeDescriptor::SetVolumeSetIdentifier(const char* t) {
    setText(pvd::VolumeSetId, 128, t);
}
void PrimaryVolumeDescriptor::SetPublisherIdentifier(const char* t) {
    setText(pvd::PublisherId, 128, t);
}
void PrimaryVolumeDescriptor::SetDataPreparerIdentifier(const char* t) {
    setText(pvd::DataPreparerId, 128, t);
}
void PrimaryVolumeDescriptor::SetApplicationIdentifier(const char* t) {
    setText(pvd::ApplicationId, 128, t);
}
void PrimaryVolumeDescriptor::SetCopyrightFileIdentifier(const char* t) {
    setText(pvd::CopyrightFileId, 37, t);
}
void PrimaryVolumeDescriptor::SetAbstractFileIdentifier(const char* t) {
    setText(pvd::AbstractFileId, 37, t);
}
void PrimaryVolumeDescriptor::SetBibliographicFileIdentifier(const char* t) {
    setText(pvd::BibliographicFileId, 37, t);
}

void PrimaryVolumeDescriptor::setDate(u32 offset, const SystemTime& t) {
    ISO_VolDate_Set(image_ + offset, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, 0);
}
void PrimaryVolumeDescriptor::getDate(u32 offset, SystemTime* t) {
    auto num = [&](u32 at, int digits) {
        int v = 0;
        for (int i = 0; i < digits; ++i) {
            u8 c = image_[offset + at + i];
            v = v * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
        }
        return static_cast<u16>(v);
    };
    *t = SystemTime{};
    t->wYear = num(0, 4);
    t->wMonth = num(4, 2);
    t->wDay = num(6, 2);
    t->wHour = num(8, 2);
    t->wMinute = num(10, 2);
    t->wSecond = num(12, 2);
}
void PrimaryVolumeDescriptor::SetVolumeCreationDT(const SystemTime& t) {
    setDate(pvd::CreationDT, t);
}
void PrimaryVolumeDescriptor::SetVolumeModificationDT(const SystemTime& t) {
    setDate(pvd::ModificationDT, t);
}
void PrimaryVolumeDescriptor::SetVolumeExpirationDT(const SystemTime& t) {
    setDate(pvd::ExpirationDT, t);
}
void PrimaryVolumeDescriptor::SetVolumeEffectiveDT(const SystemTime& t) {
    setDate(pvd::EffectiveDT, t);
}
void PrimaryVolumeDescriptor::GetVolumeCreationDT(SystemTime* t) {
    getDate(pvd::CreationDT, t);
}
void PrimaryVolumeDescriptor::GetVolumeModificationDT(SystemTime* t) {
    getDate(pvd::ModificationDT, t);
}
void PrimaryVolumeDescriptor::GetVolumeExpirationDT(SystemTime* t) {
    getDate(pvd::ExpirationDT, t);
}
void PrimaryVolumeDescriptor::GetVolumeEffectiveDT(SystemTime* t) {
    getDate(pvd::EffectiveDT, t);
}

void PrimaryVolumeDescriptor::SetXA_Signature() {
    std::memcpy(image_ + pvd::XaSignature, "CD-XA001", 8);
    image_[pvd::XaFlags] = image_[pvd::XaFlags + 1] = 0;
    std::memset(image_ + pvd::XaStartupDir, ' ', 8);
    std::memset(image_ + pvd::XaReserved, 0, 8);
}

void PrimaryVolumeDescriptor::SetXA_StartupDirectory(const char* text) {
    std::memset(image_ + pvd::XaStartupDir, ' ', 8);
    if (!text) return;
    std::memcpy(image_ + pvd::XaStartupDir, text, std::min<std::size_t>(std::strlen(text), 8));
}

// ---- Supplementary (Joliet) -----------------------------------------------------------------

SupplementaryVolumeDescriptor::SupplementaryVolumeDescriptor() {
    init();  // now with the UCS-2 identifier setters
    image_[pvd::Type] = 2;
    image_[pvd::Flags] = 0;
    std::memcpy(image_ + pvd::EscapeSequences, "%/@", 3);
}

void SupplementaryVolumeDescriptor::setWide(u32 offset, u32 width, const char16_t* text, bool map) {
    FillUcs2(image_ + offset, width, ' ');
    if (!text) return;
    std::u16string u(text);
    std::size_t n = std::min<std::size_t>(u.size(), width / 2);
    if (n < u.size() && n > 0 && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
    u.resize(n);
    if (map)
        for (char16_t& c : u)
            if (c < 0x80)
                c = static_cast<char16_t>(static_cast<u8>(JolietChar(static_cast<char>(c))));
    ToUcs2BigEndian(image_ + offset, width, u);
}

void SupplementaryVolumeDescriptor::setText(u32 offset, u32 width, const char* text) {
    if (!text) {
        setWide(offset, width, nullptr, true);
        return;
    }
    std::u16string u = WideFromNarrow(text);
    setWide(offset, width, u.c_str(), true);
}

void SupplementaryVolumeDescriptor::SetSystemIdentifierW(const char16_t* t) {
    setWide(pvd::SystemId, 32, t, false);
}
void SupplementaryVolumeDescriptor::SetVolumeIdentifierW(const char16_t* t) {
    setWide(pvd::VolumeId, 32, t, false);
}
void SupplementaryVolumeDescriptor::SetVolumeSetIdentifierW(const char16_t* t) {
    setWide(pvd::VolumeSetId, 128, t, false);
}
void SupplementaryVolumeDescriptor::SetPublisherIdentifierW(const char16_t* t) {
    setWide(pvd::PublisherId, 128, t, false);
}
void SupplementaryVolumeDescriptor::SetDataPreparerIdentifierW(const char16_t* t) {
    setWide(pvd::DataPreparerId, 128, t, false);
}
void SupplementaryVolumeDescriptor::SetApplicationIdentifierW(const char16_t* t) {
    setWide(pvd::ApplicationId, 128, t, false);
}
void SupplementaryVolumeDescriptor::SetCopyrightFileIdentifierW(const char16_t* t) {
    setWide(pvd::CopyrightFileId, 37, t, false);
}
void SupplementaryVolumeDescriptor::SetAbstractFileIdentifierW(const char16_t* t) {
    setWide(pvd::AbstractFileId, 37, t, false);
}
void SupplementaryVolumeDescriptor::SetBibliographicFileIdentifierW(const char16_t* t) {
    setWide(pvd::BibliographicFileId, 37, t, false);
}

void InitTerminator(VolumeDescriptor& terminator) {
    u8* img = terminator.Image();
    std::memset(img, 0, kSectorSize);
    img[0] = 255;
    std::memcpy(img + 1, "CD001", 5);
    img[6] = 1;
}

}  // namespace talmo::iso
