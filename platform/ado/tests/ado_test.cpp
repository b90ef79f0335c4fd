// The ADO, ADOX and JRO objects as their callers use them, judged by sqlite3 and xmllint where
// the result is a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "talmo/testkit/command.h"
#include "win/adobinding.h"
#include "win/adox.h"
#include "win/utf.h"

using talmo::toUtf16;
using talmo::toUtf8;
using talmo::com::Bstr;
using talmo::com::ComError;
using talmo::com::Variant;

namespace {

std::string tempDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // One fresh folder per test: a left-over one of an earlier run whose process number came
    // round again would hold files that a test expects to create.
    static const testing::TestInfo* owner = nullptr;
    static std::string dir;
    if (owner != info) {
        std::string pattern =
            testing::TempDir() + "ado_" + info->test_suite_name() + "_" + info->name() + "_XXXXXX";
        if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp " << pattern;
        owner = info;
        dir = pattern;
    }
    return dir;
}

using talmo::testkit::run;

std::u16string connectionString(const std::string& path, bool blanks = true) {
    return (blanks ? u"Provider=Microsoft.JET.OLEDB.4.0;Data source = "
                   : u"Provider=Microsoft.JET.OLEDB.4.0;Data source=") +
           toUtf16(path);
}

// A small library: Artists (auto key, text), Songs (auto key, artist key, path, date).
_ConnectionPtr createLibrary(const std::string& path) {
    _CatalogPtr cat = talmo::ado::createCatalog();
    Variant conn = cat->Create(Bstr(connectionString(path) + u";"));
    TablesPtr tables = cat->GetTables();

    _TablePtr artists = talmo::ado::createTable();
    artists->PutRefParentCatalog(cat);
    artists->PutName(Bstr(u"Artists"));
    artists->GetColumns()->Append(Variant(u"ArtistID"), adInteger, 0);
    artists->GetColumns()->Append(Variant(u"Artist"), adVarWChar, 255);
    artists->GetColumns()
        ->GetItem(Variant(u"ArtistID"))
        ->GetProperties()
        ->GetItem(Variant(u"AutoIncrement"))
        ->PutValue(Variant(true));
    artists->GetColumns()
        ->GetItem(Variant(u"ArtistID"))
        ->GetProperties()
        ->GetItem(Variant(u"Seed"))
        ->PutValue(Variant(LONG(1)));
    artists->GetColumns()
        ->GetItem(Variant(u"ArtistID"))
        ->GetProperties()
        ->GetItem(Variant(u"nullable"))
        ->PutValue(Variant(false));
    _IndexPtr pk = talmo::ado::createIndex();
    pk->PutName(Bstr(u"ArtistID"));
    pk->GetColumns()->Append(Variant(u"ArtistID"), adInteger, 0);
    pk->PutPrimaryKey(true);
    pk->PutUnique(true);
    artists->GetIndexes()->Append(Variant(pk.get()));
    artists->GetIndexes()->Append(Variant(u"ArtistIndex"), Variant(u"Artist"));
    tables->Append(Variant(artists.get()));

    _TablePtr songs = talmo::ado::createTable();
    songs->PutRefParentCatalog(cat);
    songs->PutName(Bstr(u"Songs"));
    songs->GetColumns()->Append(Variant(u"SongID"), adInteger, 0);
    songs->GetColumns()->Append(Variant(u"ArtistID"), adInteger, 0);
    songs->GetColumns()->Append(Variant(u"FilePath"), adVarWChar, 255);
    songs->GetColumns()->Append(Variant(u"DateCreated"), adDate, 0);
    songs->GetColumns()
        ->GetItem(Variant(u"SongID"))
        ->GetProperties()
        ->GetItem(Variant(u"AutoIncrement"))
        ->PutValue(Variant(true));
    songs->GetColumns()
        ->GetItem(Variant(u"ArtistID"))
        ->GetProperties()
        ->GetItem(Variant(u"Nullable"))
        ->PutValue(Variant(false));
    _IndexPtr spk = talmo::ado::createIndex();
    spk->PutName(Bstr(u"SongID"));
    spk->GetColumns()->Append(Variant(u"SongID"), adInteger, 0);
    spk->PutPrimaryKey(true);
    spk->PutUnique(true);
    songs->GetIndexes()->Append(Variant(spk.get()));
    _IndexPtr fp = talmo::ado::createIndex();
    fp->PutName(Bstr(u"FilePath"));
    fp->GetColumns()->Append(Variant(u"FilePath"), adVarWChar, 255);
    songs->GetIndexes()->Append(Variant(fp.get()));
    _KeyPtr fk = talmo::ado::createKey();
    fk->PutName(Bstr(u"ArtistID"));
    fk->PutType(adKeyForeign);
    fk->PutRelatedTable(Bstr(u"Artists"));
    fk->GetColumns()->Append(Variant(u"ArtistID"), adInteger, 0);
    fk->GetColumns()->GetItem(Variant(u"ArtistID"))->PutRelatedColumn(Bstr(u"ArtistID"));
    fk->PutUpdateRule(adRINone);
    songs->GetKeys()->Append(Variant(fk.get()));
    tables->Append(Variant(songs.get()));

    // A second table with an index of the same name as one of Songs.
    _TablePtr images = talmo::ado::createTable();
    images->PutName(Bstr(u"Images"));
    images->GetColumns()->Append(Variant(u"ImageID"), adInteger, 0);
    images->GetColumns()->Append(Variant(u"FilePath"), adVarWChar, 255);
    images->GetColumns()
        ->GetItem(Variant(u"ImageID"))
        ->GetProperties()
        ->GetItem(Variant(u"Autoincrement"))
        ->PutValue(Variant(true));
    images->GetIndexes()->Append(Variant(u"FilePath"), Variant(u"FilePath"));
    tables->Append(Variant(images.get()));
    tables->Refresh();

    _ConnectionPtr c = talmo::com::ComPtr<_Connection>::from(conn.pdispVal);
    return c;
}

_RecordsetPtr query(_Connection* c, const std::u16string& sql,
                    LockTypeEnum lock = adLockOptimistic) {
    _RecordsetPtr rs = talmo::ado::createRecordset();
    rs->Open(Variant(sql), Variant(c), adOpenKeyset, lock, adCmdText);
    return rs;
}

// A record binding of Artists: key (not written) and text, with status words. The text buffer
// holds more than the column takes.
struct ArtistRow {
    LONG id;
    char16_t artist[300];
    ULONG status[2];
};

class ArtistBinding : public CADORecordBinding {
  public:
    ArtistRow row{};
    ADO_BINDING_ENTRY* GetADOBindingEntries() override {
        static ADO_BINDING_ENTRY entries[3];
        const auto base = reinterpret_cast<const char*>(static_cast<CADORecordBinding*>(this));
        auto off = [&](const void* p) {
            return static_cast<ULONG_PTR>(reinterpret_cast<const char*>(p) - base);
        };
        entries[0] = {1, adInteger, 0, 0, 4, off(&row.id), off(&row.status[0]), 0, 0, FALSE};
        entries[1] = {
            2, adVarWChar, 0,   0, sizeof row.artist, off(row.artist), off(&row.status[1]),
            0, 0,          TRUE};
        entries[2] = {};
        return entries;
    }
};

}  // namespace

TEST(AdoCatalog, CreatesSchemaThatSqliteReads) {
    std::string dir = tempDir();
    std::string path = dir + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetState(), adStateOpen);
    std::string schema = run("sqlite3 '" + path + "' .schema");
    EXPECT_NE(schema.find("\"Artist\" TEXT(255)"), std::string::npos) << schema;
    EXPECT_NE(schema.find("AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(schema.find("FOREIGN KEY (\"ArtistID\") REFERENCES \"Artists\" (\"ArtistID\")"),
              std::string::npos);
    // Two indexes named FilePath, one per table.
    EXPECT_NE(schema.find("CREATE INDEX \"Songs.FilePath\" ON \"Songs\""), std::string::npos);
    EXPECT_NE(schema.find("CREATE INDEX \"Images.FilePath\" ON \"Images\""), std::string::npos);
    EXPECT_EQ(run("sqlite3 '" + path + "' 'PRAGMA integrity_check'"), "ok\n");
    // The catalogue reads its own tables back with their names.
    _CatalogPtr cat = talmo::ado::createCatalog();
    cat->PutRefActiveConnection(c);
    TablesPtr tables = cat->GetTables();
    EXPECT_EQ(tables->GetCount(), 3);
    _TablePtr songs = tables->GetItem(Variant(u"songs"));
    EXPECT_EQ(songs->GetColumns()->GetCount(), 4);
    EXPECT_EQ(songs->GetColumns()->GetItem(Variant(u"FilePath"))->GetDefinedSize(), 255);
    EXPECT_EQ(toUtf8(songs->GetIndexes()->GetItem(Variant(u"FilePath"))->GetName().str()),
              "FilePath");
    EXPECT_TRUE(songs->GetIndexes()->GetItem(Variant(u"SongID"))->GetPrimaryKey());
}

TEST(AdoConnection, OpensBothFormsExecutesAndReportsErrors) {
    std::string path = tempDir() + "/lib.mdb";
    createLibrary(path)->Close();
    for (bool blanks : {true, false}) {
        _ConnectionPtr c;
        ASSERT_EQ(c.createInstance(CLSID_Connection), S_OK);
        c->Open(Bstr(connectionString(path, blanks)), Bstr(u""), Bstr(u""), -1);
        EXPECT_EQ(c->GetState(), adStateOpen);
        c->Close();
        EXPECT_EQ(c->GetState(), adStateClosed);
    }
    _ConnectionPtr c = talmo::ado::createConnection();
    c->Open(Bstr(connectionString(path)));
    Variant affected;
    c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('O''Brien')"), &affected,
               LONG(adCmdText) | LONG(adExecuteNoRecords));
    EXPECT_EQ(affected.vt, VT_I4);
    EXPECT_EQ(affected.lVal, 1);
    // A refused insert: a failure with the error in the Errors collection and as error info.
    try {
        c->Execute(Bstr(u"INSERT INTO Songs (ArtistID, FilePath) VALUES (99, 'x')"), nullptr,
                   adExecuteNoRecords);
        FAIL() << "a song of a missing artist was stored";
    } catch (const ComError& e) {
        EXPECT_EQ(e.error(), DB_E_INTEGRITYVIOLATION);
        EXPECT_FALSE(e.description().empty());
    }
    ErrorsPtr errors = c->GetErrors();
    ASSERT_EQ(errors->GetCount(), 1);
    EXPECT_EQ(errors->GetItem(Variant(LONG(0)))->GetNumber(), DB_E_INTEGRITYVIOLATION);
    errors->Clear();
    EXPECT_EQ(errors->GetCount(), 0);
    // NOT NULL, and a 256-character text in a text(255) column.
    EXPECT_THROW(
        c->Execute(Bstr(u"INSERT INTO Songs (FilePath) VALUES ('x')"), nullptr, adExecuteNoRecords),
        ComError);
    EXPECT_THROW(c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('" +
                                 std::u16string(256, u'a') + u"')"),
                            nullptr, adExecuteNoRecords),
                 ComError);
    // A missing file is a failure, not a new database.
    _ConnectionPtr missing = talmo::ado::createConnection();
    EXPECT_THROW(missing->Open(Bstr(connectionString(tempDir() + "/none.mdb"))), ComError);
    struct stat st {};
    EXPECT_NE(::stat((tempDir() + "/none.mdb").c_str(), &st), 0);
}

TEST(AdoRecordset, FieldsValuesTypesAndNavigation) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('Guns N'' Roses')"), nullptr,
               adExecuteNoRecords);
    c->Execute(Bstr(u"INSERT INTO Songs (ArtistID, FilePath, DateCreated) VALUES (1, "
                    u"'C:\\a.mp3', 38412.5)"),
               nullptr, adExecuteNoRecords);
    c->Execute(Bstr(u"INSERT INTO Songs (ArtistID, FilePath) VALUES (1, 'C:\\b.mp3')"), nullptr,
               adExecuteNoRecords);
    _RecordsetPtr rs = query(c,
                             u"SELECT SongID, FilePath, DateCreated, COUNT(*) AS n FROM Songs "
                             u"GROUP BY SongID, FilePath, DateCreated ORDER BY SongID");
    EXPECT_EQ(rs->GetRecordCount(), 2);
    EXPECT_FALSE(rs->GetBOF());
    FieldsPtr f = rs->GetFields();
    EXPECT_EQ(f->GetCount(), 4);
    Variant id = f->GetItem(Variant(LONG(0)))->GetValue();
    EXPECT_EQ(id.vt, VT_I4);
    EXPECT_EQ(id.lVal, 1);
    EXPECT_EQ(f->GetItem(Variant(u"filepath"))->GetValue().vt, VT_BSTR);
    EXPECT_EQ(f->GetItem(Variant(u"DateCreated"))->GetValue().vt, VT_DATE);
    EXPECT_EQ(f->GetItem(Variant(u"n"))->GetValue().vt, VT_I4);
    FieldPtr path2 = f->GetItem(Variant(u"FilePath"));
    EXPECT_EQ(path2->GetType(), adVarWChar);
    EXPECT_EQ(path2->GetDefinedSize(), 255);
    EXPECT_EQ(path2->GetActualSize(), 8);
    EXPECT_EQ(toUtf8(path2->GetName().str()), "FilePath");
    EXPECT_TRUE(path2->GetAttributes() & adFldIsNullable);
    rs->MoveNext();
    EXPECT_EQ(f->GetItem(Variant(u"DateCreated"))->GetValue().vt, VT_NULL);
    rs->MoveNext();
    EXPECT_TRUE(rs->GetEndOfFile());
    EXPECT_EQ(rs->GetadoEOF(), VARIANT_TRUE);
    EXPECT_THROW(rs->MoveNext(), ComError);
    rs->MovePrevious();
    EXPECT_EQ(f->GetItem(Variant(LONG(0)))->GetValue().lVal, 2);
    EXPECT_THROW(f->GetItem(Variant(u"NoSuchField")), ComError);
    rs->Close();
    EXPECT_EQ(rs->GetState(), adStateClosed);
    // Writes are not opened as recordsets.
    EXPECT_THROW(query(c, u"DELETE FROM Songs"), ComError);
    EXPECT_THROW(query(c, u"SELECT 1; DELETE FROM Songs"), ComError);
}

TEST(AdoRecordset, TableAppendFilterUpdateDelete) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    _RecordsetPtr rs = talmo::ado::createRecordset();
    rs->Open(Variant(u"Artists"), Variant(c.get()), adOpenKeyset, adLockOptimistic, adCmdTable);
    for (const char16_t* name : {u"a", u"b", u"c"}) {
        rs->AddNew();
        rs->GetFields()->GetItem(Variant(u"Artist"))->PutValue(Variant(name));
        rs->Update();
    }
    EXPECT_EQ(rs->GetFields()->GetItem(Variant(u"ArtistID"))->GetValue().lVal, 3);
    rs->Close();
    // A filter set before Open selects the row to rewrite.
    _RecordsetPtr one = talmo::ado::createRecordset();
    one->PutFilter(Variant(u"Artist='B' "));
    one->Open(Variant(u"Artists"), Variant(c.get()), adOpenKeyset, adLockOptimistic, adCmdTable);
    ASSERT_EQ(one->GetRecordCount(), 1);
    one->GetFields()->GetItem(Variant(u"Artist"))->PutValue(Variant(u"B2"));
    one->UpdateBatch();
    one->PutFilter(Variant(u"ArtistID = 1"));
    ASSERT_EQ(one->GetRecordCount(), 1);
    one->Delete();
    one->UpdateBatch();
    one->Close();
    _RecordsetPtr all = query(c, u"SELECT Artist FROM Artists ORDER BY ArtistID");
    ASSERT_EQ(all->GetRecordCount(), 2);
    EXPECT_EQ(all->GetCollect(Variant(LONG(0))).toString(), u"B2");
    // Find and Clone share the rows.
    all->Find(Bstr(u"Artist = 'c'"));
    EXPECT_FALSE(all->GetEndOfFile());
    _RecordsetPtr clone = all->Clone();
    EXPECT_EQ(clone->GetRecordCount(), 2);
    EXPECT_EQ(clone->GetCollect(Variant(LONG(0))).toString(), u"B2");
}

TEST(AdoRecordset, RecordBindingWritesNullsAndReturnsKey) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    _RecordsetPtr rs = talmo::ado::createRecordset();
    rs->Open(Variant(u"Artists"), Variant(c.get()), adOpenKeyset, adLockOptimistic, adCmdTable);
    IADORecordBindingPtr b = rs.as<IADORecordBinding>();
    ASSERT_TRUE(b);
    ArtistBinding binding;
    ASSERT_EQ(b->BindToRecordset(&binding), S_OK);
    std::u16string name = u"Guns N' Roses";
    std::memcpy(binding.row.artist, name.c_str(), (name.size() + 1) * 2);
    binding.row.status[1] = adFldOK;
    ASSERT_EQ(b->AddNew(&binding), S_OK);
    EXPECT_EQ(binding.row.id, 1);
    FieldsPtr f = rs->GetFields();
    auto current = [&] {
        Variant id = f->GetItem(Variant(u"ArtistID"))->GetValue();
        Variant artist = f->GetItem(Variant(u"Artist"))->GetValue();
        return std::to_string(id.vt == VT_I4 ? id.lVal : -1) + "|" +
               (artist.vt == VT_BSTR ? toUtf8(artist.bstrVal) : "null");
    };
    EXPECT_EQ(current(), "1|Guns N' Roses");  // the added row is the current one
    // Status null writes a null whatever the value bytes hold.
    binding.row.status[1] = adFldNull;
    ASSERT_EQ(b->AddNew(&binding), S_OK);
    EXPECT_EQ(binding.row.id, 2);
    EXPECT_EQ(binding.row.status[1], static_cast<ULONG>(adFldNull));
    EXPECT_EQ(current(), "2|null");
    // A text longer than the column is refused: nothing is stored, the row before stays
    // current, and the next row is stored.
    std::u16string tooLong(256, u'x');
    std::memcpy(binding.row.artist, tooLong.c_str(), (tooLong.size() + 1) * 2);
    binding.row.status[1] = adFldOK;
    EXPECT_EQ(b->AddNew(&binding), DB_E_DATAOVERFLOW);
    EXPECT_EQ(binding.row.id, 2);
    EXPECT_EQ(current(), "2|null");
    std::memcpy(binding.row.artist, u"Abba", 10);
    ASSERT_EQ(b->AddNew(&binding), S_OK);
    EXPECT_EQ(binding.row.id, 3);
    EXPECT_EQ(current(), "3|Abba");
    // Once its rows are read, the recordset holds each added row too.
    rs->MoveFirst();
    EXPECT_EQ(current(), "1|Guns N' Roses");
    std::memcpy(binding.row.artist, u"Mötley Crüe", 24);
    ASSERT_EQ(b->AddNew(&binding), S_OK);
    EXPECT_EQ(binding.row.id, 4);
    EXPECT_EQ(current(), "4|Mötley Crüe");
    EXPECT_EQ(rs->GetRecordCount(), 4);
    rs->Close();
    // The texts are stored as they are, in UTF-8, nothing after them.
    EXPECT_EQ(run("sqlite3 '" + path +
                  "' 'SELECT ArtistID, quote(Artist), length(CAST(Artist AS BLOB)) FROM Artists'"),
              "1|'Guns N'' Roses'|13\n2|NULL|\n3|'Abba'|4\n4|'Mötley Crüe'|13\n");
}

TEST(AdoRecordset, DisconnectedRecordsetCrossesAsDispatchAndSavesXml) {
    std::string dir = tempDir();
    _RecordsetPtr rs = talmo::ado::createRecordset();
    rs->GetFields()->Append(Bstr(u"SongID"), adInteger, 0);
    rs->GetFields()->Append(Bstr(u"Artist"), adVarWChar, 255);
    rs->PutLockType(adLockBatchOptimistic);
    rs->Open(vtMissing, vtMissing, adOpenStatic, adLockBatchOptimistic, adCmdUnknown);
    rs->AddNew();
    rs->GetFields()->GetItem(Variant(u"SongID"))->PutValue(Variant(LONG(7)));
    rs->GetFields()->GetItem(Variant(u"Artist"))->PutValue(Variant(u"A & B"));
    rs->Update();
    Variant v(static_cast<IDispatch*>(rs.get()));
    _RecordsetPtr back = _RecordsetPtr::from(v.pdispVal);
    ASSERT_TRUE(back);
    _RecordsetPtr c2 = back->Clone();
    c2->MoveFirst();
    EXPECT_EQ(c2->GetCollect(Variant(u"SongID")).lVal, 7);
    std::string xml = dir + "/rows.xml";
    rs->Save(Variant(toUtf16(xml)), adPersistXML);
    EXPECT_EQ(run("xmllint --noout '" + xml + "' 2>&1; echo $?"), "0\n");
    std::string text = run("cat '" + xml + "'");
    EXPECT_NE(text.find("Artist='A &amp; B'"), std::string::npos) << text;
    EXPECT_NE(text.find("urn:schemas-microsoft-com:rowset"), std::string::npos);
}

TEST(AdoCommand, ParametersAreBound) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    _CommandPtr cmd = talmo::ado::createCommand();
    cmd->PutRefActiveConnection(c);
    cmd->PutCommandText(Bstr(u"INSERT INTO Artists (Artist) VALUES (?)"));
    cmd->PutCommandType(adCmdText);
    cmd->GetParameters()->Append(cmd->CreateParameter(Bstr(u"name"), adVarWChar, adParamInput, 255,
                                                      Variant(u"x'); DROP TABLE Songs; --")));
    cmd->Execute(nullptr, nullptr, adExecuteNoRecords);
    _CommandPtr q = talmo::ado::createCommand();
    q->PutRefActiveConnection(c);
    q->PutCommandText(Bstr(u"SELECT ArtistID FROM Artists WHERE Artist = ?"));
    Variant args = talmo::com::makeVariantArray(1);
    Variant needle(u"X'); drop table songs; --");
    ASSERT_EQ(VariantCopy(talmo::com::variantArrayElement(args, 0), &needle), S_OK);
    _RecordsetPtr rs = q->Execute(nullptr, &args, adCmdText);
    EXPECT_EQ(rs->GetRecordCount(), 1);  // found without regard to case
    EXPECT_EQ(
        run("sqlite3 '" + path + "' \"SELECT count(*) FROM sqlite_schema WHERE name = 'Songs'\""),
        "1\n");
}

TEST(AdoCommand, AKeptCommandFollowsItsTextItsConnectionAndTheCache) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    _CommandPtr cmd = talmo::ado::createCommand();
    cmd->PutRefActiveConnection(c);
    cmd->PutCommandText(Bstr(u"INSERT INTO Artists (Artist) VALUES (?)"));
    cmd->PutCommandType(adCmdText);
    _ParameterPtr p = cmd->CreateParameter(Bstr(), adVariant, adParamInput, 0, Variant(u"a"));
    cmd->GetParameters()->Append(p);
    auto runWith = [&](const char16_t* value) {
        p->PutValue(Variant(value));
        cmd->Execute(nullptr, nullptr,
                     static_cast<LONG>(adCmdText) | static_cast<LONG>(adExecuteNoRecords));
    };
    runWith(u"a");
    runWith(u"b");
    // More distinct statements than the connection keeps prepared: the command's statement
    // leaves the cache and is prepared again.
    for (int i = 0; i < 150; ++i)
        c->Execute(Bstr(u"SELECT ArtistID AS k" + toUtf16(std::to_string(i)) + u" FROM Artists"),
                   nullptr, adCmdText);
    runWith(u"c");
    // A new text replaces the old one.
    cmd->PutCommandText(Bstr(u"DELETE FROM Artists WHERE Artist = ?"));
    runWith(u"a");
    // The connection closed and opened again: the same command runs on it.
    c->Close();
    c->Open(Bstr(connectionString(path)), Bstr(), Bstr(), adConnectUnspecified);
    cmd->PutCommandText(Bstr(u"INSERT INTO Artists (Artist) VALUES (?)"));
    runWith(u"d");
    // One command run from two threads at once: every run is carried out.
    auto many = [&](const char16_t* value) {
        for (int i = 0; i < 200; ++i) {
            Variant args = talmo::com::makeVariantArray(1);
            Variant v(value);
            ASSERT_EQ(VariantCopy(talmo::com::variantArrayElement(args, 0), &v), S_OK);
            cmd->Execute(nullptr, &args,
                         static_cast<LONG>(adCmdText) | static_cast<LONG>(adExecuteNoRecords));
        }
    };
    std::thread t1(many, u"x"), t2(many, u"y");
    t1.join();
    t2.join();
    EXPECT_EQ(run("sqlite3 '" + path +
                  "' \"SELECT Artist, count(*) FROM Artists GROUP BY Artist ORDER BY Artist\""),
              "b|1\nc|1\nd|1\nx|200\ny|200\n");
}

TEST(AdoTransactions, NestingAndRollback) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    EXPECT_EQ(c->BeginTrans(), 1);
    c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('kept')"), nullptr, adExecuteNoRecords);
    EXPECT_EQ(c->BeginTrans(), 2);
    c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('dropped')"), nullptr,
               adExecuteNoRecords);
    c->RollbackTrans();
    c->CommitTrans();
    EXPECT_THROW(c->CommitTrans(), ComError);
    EXPECT_EQ(run("sqlite3 '" + path + "' 'SELECT Artist FROM Artists'"), "kept\n");
}

TEST(AdoCompaction, RefusedWhileOpenThenMakesACopy) {
    std::string dir = tempDir();
    std::string path = dir + "/lib.mdb";
    std::string dest = dir + "/compact.mdb";
    _ConnectionPtr c = createLibrary(path);
    IJetEnginePtr jet;
    ASSERT_EQ(jet.createInstance(CLSID_JetEngine), S_OK);
    EXPECT_THROW(jet->CompactDatabase(Bstr(connectionString(path, false)),
                                      Bstr(connectionString(dest, false))),
                 ComError);
    c->Close();
    jet->CompactDatabase(Bstr(connectionString(path, false)), Bstr(connectionString(dest, false)));
    EXPECT_EQ(run("sqlite3 '" + dest + "' 'PRAGMA integrity_check'"), "ok\n");
    EXPECT_NE(run("sqlite3 '" + dest + "' .schema").find("\"Songs.FilePath\""), std::string::npos);
}

// The free pages as sqlite3 counts them, and only for a file no one holds.
TEST(AdoCompaction, FreePagesOfAFileNoOneHolds) {
    std::string dir = tempDir();
    std::string path = dir + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    LONGLONG pages = -1;
    EXPECT_EQ(talmo::ado::freePageCount(connectionString(path), &pages), E_FAIL);  // held
    c->Close();
    auto sqliteCount = [&] {
        return std::atoll(run("sqlite3 '" + path + "' 'PRAGMA freelist_count'").c_str());
    };
    ASSERT_EQ(talmo::ado::freePageCount(connectionString(path), &pages), S_OK);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(sqliteCount(), 0);
    run("sqlite3 '" + path +
        "' \"CREATE TABLE Filler (v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
        "FROM n WHERE i < 2000) INSERT INTO Filler SELECT printf('%0400d', i) FROM n; DELETE FROM "
        "Filler;\"");
    ASSERT_EQ(talmo::ado::freePageCount(connectionString(path, false), &pages), S_OK);
    EXPECT_GT(pages, 100);
    EXPECT_EQ(pages, sqliteCount());
    EXPECT_EQ(run("sqlite3 '" + path + "' 'PRAGMA journal_mode'"), "wal\n");

    std::string text = dir + "/notes.mdb";
    run("printf 'not a database, not at all, not even close to one.....' > '" + text + "'");
    for (const std::string& bad : {dir + "/missing.mdb", text, dir}) {
        EXPECT_EQ(talmo::ado::freePageCount(connectionString(bad), &pages), E_FAIL) << bad;
    }
    EXPECT_EQ(talmo::ado::freePageCount(connectionString(path), nullptr), E_POINTER);
}

TEST(AdoSchemaChange, AlterColumnWidensText) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    c->BeginTrans();
    c->Execute(Bstr(u"ALTER TABLE Songs ALTER COLUMN FilePath TEXT(300)"), nullptr,
               adExecuteNoRecords);
    c->CommitTrans();
    _RecordsetPtr rs = talmo::ado::createRecordset();
    rs->Open(Variant(u"TABLE Songs"), Variant(c.get()), adOpenKeyset, adLockOptimistic, adCmdTable);
    EXPECT_EQ(rs->GetFields()->GetItem(Variant(u"FilePath"))->GetDefinedSize(), 300);
    rs->Close();
    c->Close();
    EXPECT_EQ(run("sqlite3 '" + path + "' 'PRAGMA integrity_check'"), "ok\n");
}

TEST(AdoRecordset, SavedXmlIsWellFormedWhateverTheTextsAndNames) {
    std::string dir = tempDir();
    std::string path = dir + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    _CommandPtr cmd = talmo::ado::createCommand();
    cmd->PutRefActiveConnection(c);
    cmd->PutCommandText(Bstr(u"INSERT INTO Artists (Artist) VALUES (?)"));
    cmd->GetParameters()->Append(
        cmd->CreateParameter(Bstr(u"name"), adVarWChar, adParamInput, 255,
                             Variant(std::u16string(u"a\u0001b\tc\nd\u001Fe\uFFFEf<g>&\"'"))));
    cmd->Execute(nullptr, nullptr, adExecuteNoRecords);
    // Two fields of one name, a name that is no XML name and one that looks like a made-up one.
    _RecordsetPtr rs = query(c,
                             u"SELECT a.Artist, b.Artist, a.ArtistID AS [1st], a.ArtistID AS c2 "
                             u"FROM Artists a, Artists b",
                             adLockReadOnly);
    std::string xml = dir + "/rows.xml";
    rs->Save(Variant(toUtf16(xml)), adPersistXML);
    ASSERT_EQ(run("xmllint --noout '" + xml + "' 2>&1; echo $?"), "0\n")
        << run("cat '" + xml + "'");
    auto xpath = [&](const std::string& expr) {
        return run("xmllint --xpath '" + expr + "' '" + xml + "' 2>&1");
    };
    // The public rowset form: the schema, then the rows in the data element.
    EXPECT_EQ(xpath("concat(name(/*), \" \", namespace-uri(/*/*[1]), \" \", /*/*[1]/@id)"),
              "xml uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882 RowsetSchema\n");
    EXPECT_EQ(xpath("count(/xml/*[local-name()=\"data\" and namespace-uri()=\"urn:schemas-"
                    "microsoft-com:rowset\"]/*[local-name()=\"row\" and namespace-uri()="
                    "\"#RowsetSchema\"])"),
              "1\n");
    EXPECT_EQ(xpath("string(//*[local-name()=\"AttributeType\"][@name=\"c2\"]/*/@*[local-name()="
                    "\"type\" and namespace-uri()=\"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882\"])"),
              "int\n");
    // Characters XML cannot hold become U+FFFD; tabs, line ends and markup survive.
    EXPECT_EQ(xpath("string(//*[local-name()=\"row\"]/@c1)"),
              "a\xEF\xBF\xBD"
              "b\tc\nd\xEF\xBF\xBD"
              "e\xEF\xBF\xBD"
              "f<g>&\"'\n");
    // Every field has an attribute of its own; the field's name stands beside a made-up one.
    EXPECT_EQ(xpath("//*[local-name()=\"AttributeType\"]/@name"),
              " name=\"Artist\"\n name=\"c1\"\n name=\"c2\"\n name=\"c3\"\n");
    EXPECT_EQ(xpath("//*[local-name()=\"AttributeType\"]/@*[local-name()=\"name\" and "
                    "namespace-uri()!=\"\"]"),
              " rs:name=\"Artist\"\n rs:name=\"1st\"\n rs:name=\"c2\"\n");
}

// Whatever path a value takes out of the database, integers come as 4-byte longs, dates as
// dates and texts as strings.
TEST(AdoRecordset, VariantTypesOnEveryPath) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('a')"), nullptr, adExecuteNoRecords);
    c->Execute(Bstr(u"INSERT INTO Songs (ArtistID, FilePath, DateCreated) VALUES (1, 'x', "
                    u"38412.5)"),
               nullptr, adExecuteNoRecords);
    const std::u16string sql =
        u"SELECT SongID, DateCreated, FilePath, COUNT(*) AS n, SUM(ArtistID) AS total, "
        u"MAX(SongID) AS top FROM Songs GROUP BY SongID, DateCreated, FilePath";
    const VARTYPE expected[] = {VT_I4, VT_DATE, VT_BSTR, VT_I4, VT_I4, VT_I4};
    auto check = [&](_Recordset* rs, const char* how) {
        SCOPED_TRACE(how);
        FieldsPtr f = rs->GetFields();
        ASSERT_EQ(f->GetCount(), 6);
        for (LONG i = 0; i < 6; ++i)
            EXPECT_EQ(f->GetItem(Variant(i))->GetValue().vt, expected[i]) << i;
        EXPECT_EQ(f->GetItem(Variant(LONG(1)))->GetValue().date, 38412.5);
        EXPECT_EQ(f->GetItem(Variant(LONG(0)))->GetType(), adInteger);
        EXPECT_EQ(f->GetItem(Variant(LONG(1)))->GetType(), adDate);
        EXPECT_EQ(f->GetItem(Variant(LONG(3)))->GetType(), adInteger);
        // GetRows hands out the same types.
        _RecordsetPtr copy = rs->Clone();
        VARIANT rows;
        VariantInit(&rows);
        ASSERT_EQ(copy->raw_GetRows(-1, vtMissing, vtMissing, &rows), S_OK);
        Variant held = Variant::adopt(rows);
        for (LONG i = 0; i < 6; ++i) {
            LONG idx[2] = {i, 0};
            Variant v;
            ASSERT_EQ(SafeArrayGetElement(held.parray, idx, &v), S_OK);
            EXPECT_EQ(v.vt, expected[i]) << "GetRows " << i;
        }
    };
    check(query(c, sql, adLockReadOnly), "Recordset.Open");
    check(c->Execute(Bstr(sql), nullptr, adCmdText), "Connection.Execute");
    _CommandPtr cmd = talmo::ado::createCommand();
    cmd->PutRefActiveConnection(c);
    cmd->PutCommandText(Bstr(sql));
    check(cmd->Execute(nullptr, nullptr, adCmdText), "Command.Execute");
    _RecordsetPtr table = talmo::ado::createRecordset();
    table->Open(Variant(u"Songs"), Variant(c.get()), adOpenKeyset, adLockOptimistic, adCmdTable);
    EXPECT_EQ(table->GetFields()->GetItem(Variant(u"SongID"))->GetValue().vt, VT_I4);
    EXPECT_EQ(table->GetFields()->GetItem(Variant(u"DateCreated"))->GetValue().vt, VT_DATE);

    // A number too large for a long, written by another program, is never a 64-bit integer.
    c->Close();
    run("sqlite3 '" + path + "' 'INSERT INTO Artists (ArtistID, Artist) VALUES (5000000000, 2)'");
    c->Open(Bstr(connectionString(path)));
    _RecordsetPtr big = query(c, u"SELECT ArtistID FROM Artists WHERE Artist = '2'");
    Variant v = big->GetFields()->GetItem(Variant(LONG(0)))->GetValue();
    EXPECT_NE(v.vt, VT_I8);
    EXPECT_EQ(v.vt, VT_R8);
    EXPECT_EQ(v.dblVal, 5000000000.0);
}

TEST(AdoCatalog, UniqueIndexAndSeedThenNothingKeepsTheFileOpen) {
    std::string path = tempDir() + "/lib.mdb";
    {
        _ConnectionPtr c = createLibrary(path);
        _CatalogPtr cat = talmo::ado::createCatalog();
        cat->PutRefActiveConnection(c);
        _TablePtr t = talmo::ado::createTable();
        t->PutRefParentCatalog(cat);
        t->PutName(Bstr(u"Presets"));
        t->GetColumns()->Append(Variant(u"PresetID"), adInteger, 0);
        t->GetColumns()->Append(Variant(u"Name"), adVarWChar, 30);
        _ColumnPtr key = t->GetColumns()->GetItem(Variant(u"PresetID"));
        key->GetProperties()->GetItem(Variant(u"AutoIncrement"))->PutValue(Variant(true));
        key->GetProperties()->GetItem(Variant(u"Seed"))->PutValue(Variant(LONG(100)));
        _IndexPtr name = talmo::ado::createIndex();
        name->PutName(Bstr(u"Name"));
        name->GetColumns()->Append(Variant(u"Name"), adVarWChar, 30);
        name->PutUnique(true);
        t->GetIndexes()->Append(Variant(name.get()));
        cat->GetTables()->Append(Variant(t.get()));
    }
    // Once the caller lets go of its objects, nothing keeps the database open: a table that
    // names its parent catalog does not keep that catalog (and its connection) alive.
    IJetEnginePtr jet;
    ASSERT_EQ(jet.createInstance(CLSID_JetEngine), S_OK);
    jet->CompactDatabase(Bstr(connectionString(path, false)),
                         Bstr(connectionString(path + ".compact", false)));
    EXPECT_NE(run("sqlite3 '" + path + "' .schema").find("CREATE UNIQUE INDEX \"Presets.Name\""),
              std::string::npos);
    // Numbering starts at the seed; the unique index refuses a name again, letter case aside.
    std::string out = run("sqlite3 '" + path +
                          "' \"INSERT INTO Presets (Name) VALUES ('Rock'); SELECT PresetID FROM "
                          "Presets; INSERT INTO Presets (Name) VALUES ('ROCK')\" 2>&1");
    EXPECT_NE(out.find("100\n"), std::string::npos) << out;
    EXPECT_NE(out.find("UNIQUE constraint failed: Presets.Name"), std::string::npos) << out;
    EXPECT_EQ(run("sqlite3 '" + path + "' 'SELECT count(*) FROM Presets'"), "1\n");
}

TEST(AdoRecordset, AForwardReaderReadsItsRowsAsItMoves) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    ASSERT_EQ(run("sqlite3 '" + path +
                  "' \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                  "2500) INSERT INTO Artists (Artist) SELECT printf('artist %04d', i) FROM n\""),
              "");
    auto reader = [&](const char16_t* sql, std::vector<Variant> params) {
        _CommandPtr cmd = talmo::ado::createCommand();
        cmd->PutRefActiveConnection(c);
        cmd->PutCommandText(Bstr(sql));
        cmd->PutCommandType(adCmdText);
        for (const Variant& v : params)
            cmd->GetParameters()->Append(
                cmd->CreateParameter(Bstr(), adVariant, adParamInput, 0, v));
        return talmo::ado::openForwardReader(cmd.get());
    };
    const char16_t* kAbove =
        u"SELECT ArtistID, Artist FROM Artists WHERE ArtistID > ? ORDER BY ArtistID";
    _RecordsetPtr rs = reader(kAbove, {Variant(LONG(10))});
    EXPECT_EQ(rs->GetRecordCount(), -1);
    rs->MoveFirst();  // still at its first row
    // In blocks, every row once, as sqlite3 lists them; a second reader of the same text reads
    // alongside.
    _RecordsetPtr other = reader(kAbove, {Variant(LONG(2490))});
    std::string got;
    std::vector<ULONG> blocks;
    while (rs->GetadoEOF() != VARIANT_TRUE) {
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(rs->raw_GetRows(1000, vtMissing, vtMissing, &out), S_OK);
        Variant block = Variant::adopt(out);
        const ULONG rows = block.parray->rgsabound[0].cElements;
        blocks.push_back(rows);
        talmo::com::SafeArrayAccess<VARIANT> cells(block.parray);
        for (ULONG r = 0; r < rows; ++r) {
            got += std::to_string(cells[r * 2].lVal) + "|" +
                   toUtf8(talmo::u16view(cells[r * 2 + 1].bstrVal)) + "\n";
            if (other->GetadoEOF() != VARIANT_TRUE) other->MoveNext();
        }
    }
    EXPECT_EQ(blocks, (std::vector<ULONG>{1000, 1000, 490}));
    EXPECT_EQ(got, run("sqlite3 '" + path +
                       "' 'SELECT ArtistID, Artist FROM Artists WHERE ArtistID > 10 ORDER BY "
                       "ArtistID'"));
    EXPECT_EQ(other->GetadoEOF(), VARIANT_TRUE);  // its ten rows, read in between
    EXPECT_THROW(rs->MoveNext(), ComError);       // at its end
    rs->PutSort(Bstr(u""));                       // at its end too
    rs->PutFilter(Variant(u""));
    // What needs rows behind the current one is refused; an empty sort or filter is not.
    _RecordsetPtr back = reader(kAbove, {Variant(LONG(0))});
    back->MoveNext();
    EXPECT_EQ(back->GetFields()->GetItem(Variant(LONG(0)))->GetValue().lVal, 2);
    EXPECT_THROW(back->MovePrevious(), ComError);
    EXPECT_THROW(back->MoveFirst(), ComError);
    EXPECT_THROW(back->MoveLast(), ComError);
    EXPECT_THROW(back->PutSort(Bstr(u"Artist")), ComError);
    EXPECT_THROW(back->PutFilter(Variant(u"ArtistID > 5")), ComError);
    EXPECT_THROW(back->Clone(adLockReadOnly), ComError);
    EXPECT_THROW(back->Requery(adOptionUnspecified), ComError);
    back->PutSort(Bstr(u""));
    back->Move(3, vtMissing);
    EXPECT_EQ(back->GetFields()->GetItem(Variant(LONG(0)))->GetValue().lVal, 5);
    // Read-only: no edits. Statements that write are not readers.
    EXPECT_THROW(back->GetFields()->GetItem(Variant(LONG(1)))->PutValue(Variant(u"x")), ComError);
    EXPECT_THROW(reader(u"UPDATE Artists SET Artist = 'x'", {}), ComError);
    // An expression takes its type from the first row.
    _RecordsetPtr n = reader(u"SELECT count(*) AS n FROM Artists", {});
    EXPECT_EQ(n->GetFields()->GetItem(Variant(u"n"))->GetType(), adInteger);
    EXPECT_EQ(n->GetFields()->GetItem(Variant(u"n"))->GetValue().lVal, 2500);
    // The connection closed mid-way: the reader ends instead of reading on.
    c->Close();
    back->MoveNext();
    EXPECT_EQ(back->GetadoEOF(), VARIANT_TRUE);
    back->Close();
    EXPECT_EQ(run("sqlite3 '" + path + "' 'SELECT count(*) FROM Artists WHERE Artist = \"x\"'"),
              "0\n");
}

TEST(AdoRecordset, GetRowsGivesFieldsByRowsFromTheCurrentRow) {
    std::string path = tempDir() + "/lib.mdb";
    _ConnectionPtr c = createLibrary(path);
    c->Execute(Bstr(u"INSERT INTO Artists (Artist) VALUES ('a')"), nullptr, adExecuteNoRecords);
    for (const char16_t* file : {u"C:\\1.mp3", u"C:\\2.mp3", u"C:\\3.mp3", u"C:\\4.mp3"})
        c->Execute(Bstr(u"INSERT INTO Songs (ArtistID, FilePath) VALUES (1, '" +
                        std::u16string(file) + u"')"),
                   nullptr, adExecuteNoRecords);
    _RecordsetPtr rs = query(c, u"SELECT SongID, FilePath FROM Songs ORDER BY SongID");
    rs->MoveNext();  // from the second row on
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(rs->raw_GetRows(2, vtMissing, vtMissing, &out), S_OK);
    Variant two = Variant::adopt(out);
    ASSERT_EQ(two.parray->rgsabound[0].cElements * two.parray->rgsabound[1].cElements, 4u);
    auto at = [](const Variant& a, LONG field, LONG row) {
        LONG idx[2] = {field, row};
        Variant v;
        EXPECT_EQ(SafeArrayGetElement(a.parray, idx, &v), S_OK);
        return v;
    };
    EXPECT_EQ(at(two, 0, 0).lVal, 2);
    EXPECT_EQ(toUtf8(talmo::u16view(at(two, 1, 0).bstrVal)), "C:\\2.mp3");
    EXPECT_EQ(at(two, 0, 1).lVal, 3);
    EXPECT_EQ(toUtf8(talmo::u16view(at(two, 1, 1).bstrVal)), "C:\\3.mp3");
    // The rest, one field: the recordset ends at its end.
    VariantInit(&out);
    ASSERT_EQ(rs->raw_GetRows(-1, vtMissing, Variant(u"FilePath"), &out), S_OK);
    Variant rest = Variant::adopt(out);
    EXPECT_EQ(toUtf8(talmo::u16view(at(rest, 0, 0).bstrVal)), "C:\\4.mp3");
    EXPECT_EQ(rs->GetadoEOF(), VARIANT_TRUE);
}
