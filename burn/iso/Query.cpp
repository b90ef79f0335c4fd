// Questions about a disc: whether it holds an ISO 9660 or CD-ROM XA file system.
#include <algorithm>
#include <cstring>
#include "Reader.h"

#include "Utils.h"

namespace talmo::iso {

// Answers from the flag init_cdr stored, without reading the disc.
int ISO_Image::IsAnISO_Disc() {
    if (!device)
        Raise<E_NullPointer>("ISO_Image::IsAnISO_Disc", "Query.cpp", 40,
                             "Object not initialized, CDRClass interface wasn't even set before "
                             "this query");
    return isISO;
}

int ISO_Image::IsAnISO_XA_Disc() {
    if (!device)
        Raise<E_NullPointer>("ISO_Image::IsAnISO_XA_Disc", "Query.cpp", 48,
                             "Object not initialized, CDRClass interface wasn't even set before "
                             "this query");
    // init_cdr sets this only after the descriptor sector was read, so a disc reported as XA is
    // reported as ISO as well.
    return isXA;
}

// GetSectors takes count_ by reference and may lower it, so count_ must be initialised before
// data_. Afterwards it holds the number of sectors that can really be read through data_.
SectorPin::SectorPin(I_ISO_Image* image, u32 start, u32 count)
    : image_(image), start_(start), count_(count), data_(image->GetSectors(start, count_)) {}

}  // namespace talmo::iso
