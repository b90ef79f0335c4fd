#include "bindings.h"

namespace bindingdetail {

std::vector<ADO_BINDING_ENTRY> buildEntries(const TableDef& table, std::size_t rowOffset) {
    std::vector<ADO_BINDING_ENTRY> out;
    for (int n = 0; n < table.count; ++n) {
        const ColumnDef& c = table.columns[n];
        if (!c.stored()) continue;
        ADO_BINDING_ENTRY e{};
        e.ulOrdinal = static_cast<ULONG_PTR>(columnOrdinal(table, n));
        e.wDataType = static_cast<WORD>(c.dataType);
        e.ulSize = static_cast<ULONG_PTR>(c.bufferSize);
        e.ulBufferOffset = rowOffset + static_cast<std::size_t>(c.bufferOffset);
        e.ulStatusOffset = rowOffset + static_cast<std::size_t>(table.statusOffset + 4 * n);
        e.ulLengthOffset = 0;
        e.fModify = (n == 0 && table.autoKey) ? FALSE : TRUE;
        out.push_back(e);
    }
    out.push_back(ADO_BINDING_ENTRY{});  // the end
    return out;
}

}  // namespace bindingdetail
