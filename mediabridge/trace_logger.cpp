// The trace logger server (lib/TraceLogger.so).
#include "trace_logger.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "win/comserver.h"
#include "win/file.h"
#include "win/registry.h"

namespace {

// The value formatted by the one conversion the format may hold; other text as it stands.
std::string formatLine(const char* format, long value) {
    std::string out;
    bool converted = false;
    // Ordinary text is copied and the first conversion is replaced: "%05ld" with 42 gives "00042".
    // A percent sign at the very end meets the terminator instead of a letter and stays as text.
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        const char* q = p + 1;
        const bool zero = *q == '0';
        if (zero) ++q;
        int width = 0;
        // The limit is tested before a digit is taken, so width can reach 639 but no more. In
        // "%1234d" the loop stops at 123; the '4' is then no conversion letter and the whole run
        // is kept as text.
        while (std::isdigit(static_cast<unsigned char>(*q)) && width < 64)
            width = width * 10 + (*q++ - '0');
        // The "l" is left out of the rebuilt specifier, because the value is narrowed to int or
        // unsigned below and the two must agree.
        if (*q == 'l') ++q;
        if (converted || (*q != 'd' && *q != 'u' && *q != 'x' && *q != 'X')) {
            out += *p;  // not a conversion we make: the percent sign stands as text
            continue;
        }
        char spec[16];
        // Built from the parsed parts, so no other conversion reaches snprintf. A plain "%d"
        // becomes "%0d": a zero flag without a width, which changes nothing.
        std::snprintf(spec, sizeof spec, "%%%s%d%c", zero ? "0" : "", width, *q);
        // A wider result is cut to 95 characters, as with "%200d".
        char number[96];
        if (*q == 'd')
            std::snprintf(number, sizeof number, spec, static_cast<int>(value));
        else
            std::snprintf(number, sizeof number, spec, static_cast<unsigned>(value));
        out += number;
        converted = true;
        // Leaves p on the conversion letter; the loop's own step then moves past it.
        p = q;
    }
    return out;
}

class CTraceLogger : public talmo::com::ObjectRoot<CTraceLogger>,
                     public talmo::com::CoClass<CTraceLogger, CLSID_TraceLogger>,
                     public ITraceLogger {
  public:
    using Interfaces = talmo::com::Interfaces<ITraceLogger>;
    // The class id is spelled out here and must stay equal to CLSID_TraceLogger in the header.
    static constexpr std::u16string_view registryScript =
        uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {110A3202-5A79-11D3-8D78-444553540000} = s 'TraceLogger Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
        }
    }
})";

    // The registry is read on each call. A missing value or one that is not a DWORD counts as off,
    // still with S_OK. The write methods do not consult this switch, so a caller that wants it
    // obeyed asks here first.
    HRESULT isEnabled(long* enabled) override {
        if (!enabled) return E_POINTER;
        DWORD value = 0;
        DWORD size = sizeof value;
        *enabled = RegGetValueW(HKEY_CURRENT_USER, u"Software\\Talmo\\TraceLogger", u"Enabled",
                                RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
                           value != 0
                       ? 1
                       : 0;
        return S_OK;
    }
    HRESULT setOption(long value) override { return value == 0 ? S_OK : E_INVALIDARG; }
    HRESULT setLevel(long level) override {
        auto lock = lockObject();
        level_ = level;
        return S_OK;
    }
    // "C:\logs\trace.log" is kept as "trace.log". A path that ends in a separator leaves no name
    // and is refused, and the file set before stays in use.
    HRESULT setLogFile(const char* path) override {
        if (!path) return E_POINTER;
        std::string name = path;
        const std::size_t cut = name.find_last_of("\\/");
        if (cut != std::string::npos) name.erase(0, cut + 1);
        if (name.empty() || name == "." || name == "..") return E_INVALIDARG;
        auto lock = lockObject();
        file_ = name;
        return S_OK;
    }
    HRESULT writeText(long level, const char* source, const char* text) override {
        if (!source || !text) return E_POINTER;
        return write(level, source, text);
    }
    HRESULT writeFormatted(long level, const char* source, const char* format,
                           long value) override {
        if (!source || !format) return E_POINTER;
        return write(level, source, formatLine(format, value));
    }

  private:
    HRESULT write(long level, const char* source, const std::string& text) {
        // The name is copied under the lock and the file is written after its release, so a slow
        // disk does not hold up other calls on the object.
        std::string file;
        {
            auto lock = lockObject();
            // Tested before the file name: a dropped line gives S_FALSE even when no file has been
            // set.
            if (level < level_) return S_FALSE;
            file = file_;
        }
        if (file.empty()) return E_UNEXPECTED;
        // Universal time: the same in every process that writes the file.
        using namespace std::chrono;
        const auto now = floor<seconds>(system_clock::now());
        const auto day = floor<days>(now);
        const year_month_day date{day};
        const hh_mm_ss time{now - day};
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02d",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
        // The line is put together first and handed over in one append, not piece by piece.
        const std::string line =
            std::string(stamp) + " " + std::to_string(level) + " " + source + ": " + text + "\n";
        return talmo::fs::appendStateFile(file, line.data(), line.size())
                   ? S_OK
                   : HRESULT_FROM_WIN32(GetLastError());
    }

    // Both fields are read and written under lockObject(). An empty file_ means that no log file
    // has been set, and write() then fails with E_UNEXPECTED.
    long level_ = 0;
    std::string file_;
};

}  // namespace

TALMO_COM_MODULE(talmo::com::classEntry<CTraceLogger>())
