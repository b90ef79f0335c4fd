// An empty library database made by the catalogue's own code, for the tests that read and write a
// real library (with sqlite3 as the judge).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database_utils.h"
#include "support.h"

namespace shelltest {

// Names the program (maker and product) and the library's path `database` (a Windows path on a
// test drive) in the registry of `reg`, and has the catalogue build the empty library there.
inline void makeCatalogueLibrary(const OwnRegistry& reg, const std::u16string& database) {
    std::u16string value;  // a .reg text doubles its backslashes
    for (char16_t c : database)
        value += c == u'\\' ? std::u16string(u"\\\\") : std::u16string(1, c);
    reg.import(
        u"[HKEY_CURRENT_USER\\Software\\QS_CASCADE_001]\r\n\"company\"=\"Talmo\"\r\n"
        u"\"product\"=\"Talmo Hub\"\r\n"
        u"[HKEY_CURRENT_USER\\Software\\Talmo\\Talmo Hub\\MusicDB]\r\n"
        u"\"DatabasePath\"=\"" +
        value + u"\"\r\n");
    PCDatabaseUtils catalogue(nullptr);
    bool built = false;
    ASSERT_EQ(catalogue.openDatabase(&built), S_OK);
    catalogue.closeDatabase();
}

}  // namespace shelltest
