// Record bindings of the library tables: a row buffer and a shadow copy of it, bound to a
// recordset through IADORecordBinding.
//
// Each binding's first virtual operation returns its entries, built from the table's column
// table: one per created column in ordinal order (adInteger, adDate, or adVarWChar with a buffer
// of twice the width in bytes), each bound to its value field and to its status word, so that a
// column whose status says null is written as SQL NULL (and a null read back sets the status).
// Automatic keys are bound but not written. Slots 1 and 2 copy the shadow into the row and the
// row into the shadow; the zeroing slots follow.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "column_defs.h"
#include "win/adobinding.h"

namespace bindingdetail {
// Entries for a row placed at `rowOffset` bytes from the CADORecordBinding base.
std::vector<ADO_BINDING_ENTRY> buildEntries(const TableDef& table, std::size_t rowOffset);
}  // namespace bindingdetail

// A binding as the writers of the database layer use it: entries, then the two copies between
// the row and its shadow (slots 1 and 2).
class PCRowBinding : public CADORecordBinding {
  public:
    virtual void restoreFromShadow() = 0;  // slot 1: the shadow into the row
    virtual void saveToShadow() = 0;       // slot 2: the row into the shadow

  protected:
    ~PCRowBinding() = default;
};

template <class Row>
class RowBinding : public PCRowBinding {
  public:
    Row row;
    Row shadow;

    ADO_BINDING_ENTRY* GetADOBindingEntries() override {
        static std::vector<ADO_BINDING_ENTRY> entries = bindingdetail::buildEntries(
            RowTable<Row>::def(),
            static_cast<std::size_t>(
                reinterpret_cast<const char*>(&row) -
                reinterpret_cast<const char*>(static_cast<CADORecordBinding*>(this))));
        return entries.data();
    }
    void restoreFromShadow() override { std::memcpy(&row, &shadow, sizeof row); }
    void saveToShadow() override { std::memcpy(&shadow, &row, sizeof row); }

  protected:
    ~RowBinding() = default;
    RowBinding() {
        std::memset(&shadow, 0, sizeof shadow);
        std::memset(&row, 0, sizeof row);
    }
};

// Bindings with the slots 3 zero shadow, 4 zero row.
template <class Row>
class SimpleRowBinding : public RowBinding<Row> {
  protected:
    ~SimpleRowBinding() = default;

  public:
    virtual void zeroShadow() { std::memset(&this->shadow, 0, sizeof this->shadow); }
    virtual void zeroRow() { std::memset(&this->row, 0, sizeof this->row); }
};

// Bindings with the slots 3 zero both, 4 zero shadow, 5 zero row.
template <class Row>
class ResettableRowBinding : public RowBinding<Row> {
  protected:
    ~ResettableRowBinding() = default;

  public:
    virtual void zeroBoth() {
        zeroShadow();
        zeroRow();
    }
    virtual void zeroShadow() { std::memset(&this->shadow, 0, sizeof this->shadow); }
    virtual void zeroRow() { std::memset(&this->row, 0, sizeof this->row); }
};

class SongsRowBinding final : public ResettableRowBinding<SongsRow> {};
class ImagesRowBinding final : public ResettableRowBinding<ImagesRow> {};
class SourceTypesRowBinding final : public ResettableRowBinding<SourceTypesRow> {};
class FileMediaTypesRowBinding final : public ResettableRowBinding<FileMediaTypesRow> {};
class PlaylistExternalFormatsRowBinding final
    : public ResettableRowBinding<PlaylistExternalFormatsRow> {};
class EqualizerSettingsRowBinding final : public SimpleRowBinding<EqualizerSettingsRow> {};
class GenresRowBinding final : public SimpleRowBinding<GenresRow> {};
class HostDevicesRowBinding final : public SimpleRowBinding<HostDevicesRow> {};
class ArtistsRowBinding final : public SimpleRowBinding<ArtistsRow> {};
class AlbumsRowBinding final : public SimpleRowBinding<AlbumsRow> {};
class TitlesRowBinding final : public SimpleRowBinding<TitlesRow> {};
class PlaylistsRowBinding final : public SimpleRowBinding<PlaylistsRow> {};
class PlaylistItemsRowBinding final : public SimpleRowBinding<PlaylistItemsRow> {};
class SlideShowsRowBinding final : public SimpleRowBinding<SlideShowsRow> {};
