// VARIANT ownership, copies and conversions; OLE DATE.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <unistd.h>

#include "com_test_util.h"
#include "talmo/testkit/command.h"
#include "win/comserver.h"

using namespace talmo::com;
using comtest::refCount;

namespace {

// A dispatch object with a DISPID_VALUE property, for conversions through the value property.
struct IValueHolder : IDispatch {
    virtual HRESULT get_Value(VARIANT* v) = 0;

  protected:
    ~IValueHolder() = default;
};
TALMO_DECLARE_IID(IValueHolder, "{6A1E0C7D-2B44-4E55-8F3A-0D1C2B3A4F01}")
TALMO_DISPATCH_TABLE(IValueHolder, propGet<&IValueHolder::get_Value>(DISPID_VALUE, u"Value"))

class ValueHolder : public ObjectRoot<ValueHolder>, public DispatchImpl<IValueHolder> {
  public:
    using Interfaces = talmo::com::Interfaces<IValueHolder, As<IDispatch, IValueHolder>>;
    Variant value;
    HRESULT get_Value(VARIANT* v) override { return VariantCopy(v, &value); }
};

}  // namespace

TEST(Variant, ClearFreesWhatItOwnsAndNothingByReference) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"owned");
    EXPECT_EQ(VariantClear(&v), S_OK);  // ASan reports the leak if not freed
    EXPECT_EQ(v.vt, VT_EMPTY);

    BSTR mine = SysAllocString(u"mine");
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &mine;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(bstrText(mine), u"mine");  // still alive
    SysFreeString(mine);

    ComPtr<IStream> s;
    s.attach(createMemoryStream());
    v.vt = VT_UNKNOWN;
    v.punkVal = s;
    s->AddRef();
    EXPECT_EQ(refCount(s), 2u);
    VariantClear(&v);
    EXPECT_EQ(refCount(s), 1u);

    v.vt = 0x0FFF;  // not a type
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    v.vt = VT_EMPTY;
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyIsDeepAndCopyIndFollowsReferences) {
    Variant text(u"abc");
    Variant copy(text);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(bstrText(copy.bstrVal), u"abc");

    Variant arr = makeVariantArray(2);
    *variantArrayElement(arr, 0) = Variant(u"x").detach();
    *variantArrayElement(arr, 1) = makeVariantArray(1).detach();  // nested array
    Variant arrCopy(arr);
    EXPECT_NE(arrCopy.parray, arr.parray);
    EXPECT_NE(variantArrayElement(arrCopy, 0)->bstrVal, variantArrayElement(arr, 0)->bstrVal);
    EXPECT_NE(variantArrayElement(arrCopy, 1)->parray, variantArrayElement(arr, 1)->parray);

    LONG n = 41;
    VARIANT ref;
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &n;
    Variant shallow(ref);  // a copy of a reference is the same reference
    EXPECT_EQ(shallow.plVal, &n);
    Variant deep;
    ASSERT_EQ(VariantCopyInd(&deep, &ref), S_OK);
    EXPECT_EQ(deep.vt, VT_I4);
    EXPECT_EQ(deep.lVal, 41);

    Variant inner(u"in");
    VARIANT refVar;
    refVar.vt = VT_BYREF | VT_VARIANT;
    refVar.pvarVal = &inner;
    ASSERT_EQ(VariantCopyInd(&deep, &refVar), S_OK);
    EXPECT_EQ(deep.vt, VT_BSTR);
    EXPECT_NE(deep.bstrVal, inner.bstrVal);

    // The system's song records travel as VT_BYREF|VT_I1 to a block the sender keeps.
    char record[16] = "record";
    Variant song = Variant::byRef(VT_I1, record);
    EXPECT_EQ(song.vt, VT_BYREF | VT_I1);
    Variant songCopy(song);
    EXPECT_EQ(songCopy.pcVal, record);

    // Copy onto itself.
    EXPECT_EQ(VariantCopy(&text, &text), S_OK);
    EXPECT_EQ(bstrText(text.bstrVal), u"abc");
}

TEST(Variant, ChangeTypeTable) {
    struct Case {
        Variant from;
        VARTYPE to;
        HRESULT hr;
        const char16_t* text;  // expected value as text, checked through VT_BSTR
    };
    Case cases[] = {
        {Variant(LONG(42)), VT_BSTR, S_OK, u"42"},
        {Variant(LONG(-7)), VT_UI4, DISP_E_OVERFLOW, nullptr},
        {Variant(LONG(300)), VT_UI1, DISP_E_OVERFLOW, nullptr},
        {Variant(LONG(255)), VT_UI1, S_OK, u"255"},
        {Variant(2.5), VT_I4, S_OK, u"2"},  // half to even
        {Variant(3.5), VT_I4, S_OK, u"4"},
        {Variant(-2.5), VT_I2, S_OK, u"-2"},
        {Variant(1e20), VT_I4, DISP_E_OVERFLOW, nullptr},
        {Variant(1e20), VT_BSTR, S_OK, u"1E+20"},
        {Variant(0.1), VT_BSTR, S_OK, u"0.1"},
        {Variant(FLOAT(0.1f)), VT_BSTR, S_OK, u"0.1"},
        {Variant(u" 123 "), VT_I4, S_OK, u"123"},
        {Variant(u"12.5"), VT_R8, S_OK, u"12.5"},
        {Variant(u"-1.5E2"), VT_I4, S_OK, u"-150"},
        {Variant(u"&HFF"), VT_I4, S_OK, u"255"},
        {Variant(u"&HFFFFFFFF"), VT_I4, S_OK, u"-1"},
        {Variant(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant(u""), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant(u"99999999999"), VT_I4, DISP_E_OVERFLOW, nullptr},
        {Variant(u"99999999999"), VT_I8, S_OK, u"99999999999"},
        {Variant(u"True"), VT_BOOL, S_OK, u"-1"},
        {Variant(u"false"), VT_BOOL, S_OK, u"0"},
        {Variant(u"0"), VT_BOOL, S_OK, u"0"},
        {Variant(u"2"), VT_BOOL, S_OK, u"-1"},
        {Variant(true), VT_I4, S_OK, u"-1"},
        {Variant(true), VT_BSTR, S_OK, u"-1"},
        {Variant(), VT_I4, S_OK, u"0"},
        {Variant(), VT_BSTR, S_OK, u""},
        {Variant::null(), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::null(), VT_BSTR, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::currency(15000), VT_BSTR, S_OK, u"1.5"},
        {Variant::currency(25000), VT_I4, S_OK, u"2"},
        {Variant::currency(35000), VT_I4, S_OK, u"4"},
        {Variant(1.23456), VT_CY, S_OK, u"1.2346"},
        {Variant(u"79228162514264337593543950335"), VT_DECIMAL, S_OK,
         u"79228162514264337593543950335"},
        {Variant(u"79228162514264337593543950336"), VT_DECIMAL, DISP_E_OVERFLOW, nullptr},
        {Variant(u"0.0000000000000000000000000001"), VT_DECIMAL, S_OK,
         u"0.0000000000000000000000000001"},
        {Variant(u"-12.340"), VT_DECIMAL, S_OK, u"-12.34"},
        // More than 28 decimals round half to even, in one step.
        {Variant(u"1.00000000000000000000000000005"), VT_DECIMAL, S_OK, u"1"},
        {Variant(u"1.000000000000000000000000000051"), VT_DECIMAL, S_OK,
         u"1.0000000000000000000000000001"},
        {Variant(u"0.99999999999999999999999999995"), VT_DECIMAL, S_OK, u"1"},
        {Variant(u"1.5E-30"), VT_DECIMAL, S_OK, u"0"},
        {Variant(u"1E+28"), VT_DECIMAL, S_OK, u"10000000000000000000000000000"},
        {Variant(ULONGLONG(18446744073709551615ull)), VT_BSTR, S_OK, u"18446744073709551615"},
        {Variant(LONGLONG(-9223372036854775807ll - 1)), VT_R8, S_OK, u"-9.22337203685478E+18"},
        {Variant::fromDate(36526.5), VT_BSTR, S_OK, u"2000-01-01 12:00:00"},
        {Variant(u"2004-02-29 13:14:15"), VT_DATE, S_OK, u"2004-02-29 13:14:15"},
        {Variant(u"2003-02-29"), VT_DATE, DISP_E_TYPEMISMATCH, nullptr},
        {Variant(3000000.0), VT_DATE, DISP_E_OVERFLOW, nullptr},
        {Variant::error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant(LONG(1)), VT_DISPATCH, DISP_E_TYPEMISMATCH, nullptr},
    };
    for (Case& c : cases) {
        Variant out;
        HRESULT h = VariantChangeType(&out, &c.from, 0, c.to);
        SCOPED_TRACE(talmo::toUtf8(Variant(c.from).vt == VT_BSTR ? inText(c.from.bstrVal) : u"") +
                     " vt " + std::to_string(c.from.vt) + " -> " + std::to_string(c.to));
        EXPECT_EQ(h, c.hr) << comtest::hr(h);
        if (SUCCEEDED(h)) {
            EXPECT_EQ(out.vt, c.to);
            if (c.text) {
                Variant t;
                ASSERT_EQ(VariantChangeType(&t, &out, 0, VT_BSTR), S_OK);
                EXPECT_EQ(inText(t.bstrVal), c.text);
            }
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);  // the destination is left alone on failure
        }
    }
}

TEST(Variant, ChangeTypeInPlaceThroughReferencesAndWithFlags) {
    Variant v(u"17");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 17);

    Variant b(true);
    Variant t;
    ASSERT_EQ(VariantChangeType(&t, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(inText(t.bstrVal), u"True");

    double d = 2.75;
    VARIANT ref;
    ref.vt = VT_BYREF | VT_R8;
    ref.pdblVal = &d;
    Variant n;
    ASSERT_EQ(VariantChangeType(&n, &ref, 0, VT_I4), S_OK);
    EXPECT_EQ(n.lVal, 3);
    EXPECT_EQ(VariantChangeType(&n, &ref, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);

    Variant keep(LONG(5));
    Variant bad(u"x");
    EXPECT_EQ(VariantChangeType(&keep, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(keep.lVal, 5);  // untouched

    Variant toEmpty(u"gone");
    ASSERT_EQ(VariantChangeType(&toEmpty, &toEmpty, 0, VT_EMPTY), S_OK);
    EXPECT_EQ(toEmpty.vt, VT_EMPTY);

    Variant arr = makeVariantArray(3);
    Variant arr2;
    EXPECT_EQ(VariantChangeType(&arr2, &arr, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(VariantChangeType(&arr2, &arr, 0, VT_ARRAY | VT_VARIANT), S_OK);
    EXPECT_EQ(variantArrayCount(arr2), 3u);
}

TEST(Variant, DispatchConvertsThroughItsValueProperty) {
    ComPtr<Object<ValueHolder>> holder;
    ASSERT_EQ(createObject<ValueHolder>(holder), S_OK);
    holder->value = Variant(u"314");
    Variant v(static_cast<IValueHolder*>(holder.get()));
    EXPECT_EQ(v.vt, VT_DISPATCH);
    EXPECT_EQ(v.toLong(), 314);
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_UNKNOWN), S_OK);
    EXPECT_TRUE(isSameObject(out.punkVal, holder->identity()));
    Variant backToDispatch;
    ASSERT_EQ(VariantChangeType(&backToDispatch, &out, 0, VT_DISPATCH), S_OK);
    EXPECT_NE(backToDispatch.pdispVal, nullptr);
    // Unknown without IDispatch cannot give a value.
    ComPtr<IStream> s;
    s.attach(createMemoryStream());
    Variant unk(s);
    EXPECT_EQ(unk.vt, VT_UNKNOWN);
    EXPECT_EQ(VariantChangeType(&out, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_THROW(unk.toLong(), ComError);
}

TEST(Variant, OwnerConstructorsPickTheirTypes) {
    EXPECT_EQ(Variant(true).vt, VT_BOOL);
    EXPECT_EQ(Variant(SHORT(1)).vt, VT_I2);
    EXPECT_EQ(Variant(1).vt, VT_I4);
    EXPECT_EQ(Variant(1u).vt, VT_UI4);
    EXPECT_EQ(Variant(LONGLONG(1)).vt, VT_I8);
    EXPECT_EQ(Variant(BYTE(1)).vt, VT_UI1);
    EXPECT_EQ(Variant(1.0f).vt, VT_R4);
    EXPECT_EQ(Variant(1.0).vt, VT_R8);
    EXPECT_EQ(Variant("utf8 ä").toString(), u"utf8 ä");
    EXPECT_EQ(Variant(std::u16string(u"s")).vt, VT_BSTR);
    EXPECT_EQ(Variant::fromDate(1.0).vt, VT_DATE);
    EXPECT_EQ(Variant::missing().scode, DISP_E_PARAMNOTFOUND);
    Variant moved(Variant(u"m"));
    Variant target;
    target = std::move(moved);
    EXPECT_EQ(moved.vt, VT_EMPTY);
    EXPECT_EQ(target.toString(), u"m");
    VARIANT raw = target.detach();
    EXPECT_EQ(target.vt, VT_EMPTY);
    Variant back = Variant::adopt(raw);
    EXPECT_EQ(raw.vt, VT_EMPTY);
    EXPECT_EQ(back.toBstr().view(), u"m");
}

// ---- DATE
// ----------------------------------------------------------------------------------------

TEST(Date, KnownValuesBothWays) {
    struct Case {
        double date;
        WORD y, mo, d, h, mi, s, dow;
    } cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 6},       {1.0, 1899, 12, 31, 0, 0, 0, 0},
        {2.5, 1900, 1, 1, 12, 0, 0, 1},        {36526.0, 2000, 1, 1, 0, 0, 0, 6},
        {-1.25, 1899, 12, 29, 6, 0, 0, 5},     {-1.0, 1899, 12, 29, 0, 0, 0, 5},
        {2958465.0, 9999, 12, 31, 0, 0, 0, 5}, {-657434.0, 100, 1, 1, 0, 0, 0, 5},
        {38046.5, 2004, 2, 29, 12, 0, 0, 0},   {45000.75, 2023, 3, 15, 18, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st));
        EXPECT_EQ(st.wYear, c.y);
        EXPECT_EQ(st.wMonth, c.mo);
        EXPECT_EQ(st.wDay, c.d);
        EXPECT_EQ(st.wHour, c.h);
        EXPECT_EQ(st.wMinute, c.mi);
        EXPECT_EQ(st.wSecond, c.s);
        EXPECT_EQ(st.wDayOfWeek, c.dow);
        double back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        EXPECT_DOUBLE_EQ(back, c.date);
    }
    SYSTEMTIME st{};
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
    SYSTEMTIME bad{2003, 2, 0, 29, 0, 0, 0, 0};
    double d;
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
}

TEST(Date, DayNumbersAgreeWithPython) {
    // Python's datetime is the judge of the calendar arithmetic.
    std::string script =
        "import datetime\n"
        "e=datetime.datetime(1899,12,30)\n"
        "for y,m,d,s in [(1,1,1,0),(1582,10,15,1),(1900,2,28,59),(1900,3,1,86399),(1970,1,1,3600),"
        "(2038,1,19,11647),(2100,3,1,0),(1600,2,29,43200),(9999,12,31,86399),(1899,12,30,1)]:\n"
        "  t=datetime.datetime(y,m,d)+datetime.timedelta(seconds=s)\n"
        "  x=(t-e).total_seconds()/86400\n"
        "  print(y,m,d,s,repr(x))\n";
    // A script file of this test's own: parallel runs never share one.
    char path[] = "/tmp/talmo-com-date-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::istringstream table(talmo::testkit::run("/usr/bin/python3 " + std::string(path)));
    unlink(path);
    int y, m, d, s;
    double expected;
    int rows = 0;
    while (table >> y >> m >> d >> s >> expected) {
        ++rows;
        if (y < 100) continue;  // outside the DATE range
        SYSTEMTIME st{static_cast<WORD>(y),
                      static_cast<WORD>(m),
                      0,
                      static_cast<WORD>(d),
                      static_cast<WORD>(s / 3600),
                      static_cast<WORD>(s / 60 % 60),
                      static_cast<WORD>(s % 60),
                      0};
        double got;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &got));
        // Python counts time backwards from the day for negative values; DATE counts it
        // forward: compare through the calendar fields instead of the raw number there.
        if (expected >= 0) {
            EXPECT_NEAR(got, expected, 1e-9) << y << "-" << m << "-" << d;
        }
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(got, &back));
        EXPECT_EQ(back.wYear, y);
        EXPECT_EQ(back.wMonth, m);
        EXPECT_EQ(back.wDay, d);
        EXPECT_EQ(back.wHour * 3600 + back.wMinute * 60 + back.wSecond, s);
    }
    EXPECT_EQ(rows, 10);
}

TEST(Date, RoundsToWholeSecondsAcrossMidnight) {
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(1.0 - 1e-9, &st));  // 23:59:59.9999 → next day
    EXPECT_EQ(st.wDay, 31);
    EXPECT_EQ(st.wHour, 0);
    ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - (1.0 - 1e-9), &st));  // day -1 late night
    EXPECT_EQ(st.wDay, 30);
    EXPECT_EQ(st.wMonth, 12);
}

TEST(Date, TextFormsAndUnixTime) {
    DATE d = 0;
    ASSERT_TRUE(dateFromText(u"2024-07-01T08:30", &d));
    EXPECT_EQ(dateToText(d), u"2024-07-01 08:30:00");
    ASSERT_TRUE(dateFromText(u"2024/07/01", &d));
    EXPECT_EQ(dateToText(d), u"2024-07-01");
    ASSERT_TRUE(dateFromText(u"1:05 PM", &d));
    EXPECT_EQ(dateToText(d), u"13:05:00");
    for (const char16_t* bad : {u"", u"2024-13-01", u"2024-07-01 25:00", u"yesterday", u"12"})
        EXPECT_FALSE(dateFromText(bad, &d)) << talmo::toUtf8(bad);

    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_DOUBLE_EQ(dateFromUnixTime(0), 25569.0);
    EXPECT_DOUBLE_EQ(unixTimeFromDate(25569.5), 43200.0);
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    EXPECT_DOUBLE_EQ(dateFromUnixTime(0), 25569.0 + 9.0 / 24);  // local time
    EXPECT_DOUBLE_EQ(unixTimeFromDate(25569.0 + 9.0 / 24), 0.0);
    double now = nowDate();
    EXPECT_NEAR(unixTimeFromDate(now), static_cast<double>(std::time(nullptr)), 2.0);
}
