// burntool rip: audio sectors of the disc into a WAV file through the "WAF" table.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "audio_extraction.h"
#include "tool_session.h"

namespace burntool {

namespace {

using talmo::burn::WafHandle;
using talmo::burn::WafTable;

// Decimal only, unlike the parser of the read command: "010" is 10 here and "0x10" is refused.
// Both limits are inclusive.
bool Number(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && !*end && out >= low && out <= high;
}

// A track's first sector and length from the table of contents (host byte order).
bool TrackRange(Session& s, long track, std::uint32_t& start, std::uint32_t& count) {
    std::uint8_t toc[804];
    std::uint32_t size = sizeof toc;
    if (s.base_->QueryDisc(s.drive_, 0, &size, toc) != 0) return false;
    std::uint16_t length;
    std::memcpy(&length, toc, 2);
    std::uint32_t end = std::min<std::uint32_t>(length + 2u, 804);
    // Two descriptors must fit, because a track's length is the distance to the next entry. The
    // last track is measured to the lead-out, which has no successor and so is never examined as a
    // track itself.
    for (std::uint32_t at = 4; at + 16 <= end; at += 8) {
        if (toc[at + 2] != track) continue;
        if (toc[at + 1] & 0x04) {
            std::fprintf(stderr, "burntool: track %ld is a data track\n", track);
            return false;
        }
        std::uint32_t a, b;
        std::memcpy(&a, toc + at + 4, 4);
        std::memcpy(&b, toc + at + 12, 4);
        start = a;
        // A track at 15000 followed by one at 33000 has 18000 sectors. The subtraction is unsigned
        // and would wrap if the entries were out of order; the return value then tells the caller
        // not to use it.
        count = b - a;
        return b > a;
    }
    std::fprintf(stderr, "burntool: the disc has no track %ld\n", track);
    return false;
}

}  // namespace

int Rip(const std::vector<std::string>& args) {
    Options common;
    if (!ParseOptions(args, common)) return Usage();
    // -1 stands for an option not given; the check after the loop relies on it.
    long track = -1, start = -1, count = -1, rate = 44100, c2 = 2352;
    bool mono = false, eight = false;
    std::string out;
    const auto& r = common.rest;
    for (std::size_t i = 0; i < r.size(); ++i) {
        bool more = i + 1 < r.size();
        if (r[i] == "--track" && more) {
            if (!Number(r[++i], 1, 99, track)) return Usage();
        } else if (r[i] == "--start" && more) {
            if (!Number(r[++i], 0, 0x7FFFFFFF, start)) return Usage();
        } else if (r[i] == "--count" && more) {
            if (!Number(r[++i], 1, 0x7FFFFFFF, count)) return Usage();
        } else if (r[i] == "--rate" && more) {
            if (!Number(r[++i], 1, 1000000, rate)) return Usage();
        } else if (r[i] == "--c2" && more) {
            if (!Number(r[++i], 0, 1000000, c2)) return Usage();
        } else if (r[i] == "--mono") {
            mono = true;
        } else if (r[i] == "--8bit") {
            // From here only one output name is accepted. A second name, an unknown option or an
            // option without its value ends in the usage text.
            eight = true;
        } else if (out.empty() && r[i].rfind("--", 0) != 0) {
            out = r[i];
        } else {
            return Usage();
        }
    }
    // Exactly one way of naming the range is wanted. With nothing given both sides are true, and
    // with a track and a full start and count both are false, so each is refused; the last term
    // catches a track with a start but no count.
    if (out.empty() || (track < 0) == (start < 0 || count < 0) || (track >= 0 && start >= 0))
        return Usage();
    std::string path;
    if (!ToEnginePath(out, path)) return 1;
    Session s(common);
    if (!s.ok(common.drive)) return 1;
    // With --track these hold a converted -1 until TrackRange replaces them; if it fails, the
    // command ends before they are used.
    std::uint32_t first = static_cast<std::uint32_t>(start), n = static_cast<std::uint32_t>(count);
    if (track >= 0 && !TrackRange(s, track, first, n)) return 1;

    auto* waf = static_cast<WafTable*>(DLL_LL_GetLibObject("WAF"));
    if (!waf) return 1;
    // The parser lets through rates up to 1000000; Create decides which are supported, and a null
    // handle is reported as a bad rate.
    WafHandle* h = waf->Create(static_cast<std::uint32_t>(rate), mono ? 1 : 2, eight ? 8 : 16);
    if (!h) {
        DLL_LL_ReleaseObject(waf);
        std::fprintf(stderr, "burntool: rate %ld is not 44100, 22050 or 11025\n", rate);
        return 1;
    }
    int result = 0;
    if (!waf->Extract(h, s.drive_, path.c_str(), first, n, static_cast<std::uint32_t>(c2))) {
        std::fprintf(stderr, "burntool: cannot create %s\n", out.c_str());
        result = 1;
    } else {
        // 101 is no percentage, so the first status is printed even when it is 0.
        std::uint32_t progress = 0, done = 0, error = 0, shown = 101;
        for (;;) {
            // Fetched and printed before the test for the end, so the final percentage is shown
            // too.
            waf->GetStatus(h, &progress, &done, &error);
            if (progress != shown) {
                std::printf("\rextracting: %3u %%", progress);
                std::fflush(stdout);
                shown = progress;
            }
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("\n");
        // The shorter file is kept, whereas the read command deletes its partial output.
        if (error) {
            std::fprintf(stderr, "burntool: reading the disc failed at %u %%; %s is shorter\n",
                         progress, out.c_str());
            result = 1;
        } else {
            std::printf("extracted %u sectors from %u into %s\n", n, first, out.c_str());
        }
    }
    // The handle goes first, as Destroy is called through the table. The Session ends after both,
    // so the drive object outlives the extraction.
    waf->Destroy(h);
    DLL_LL_ReleaseObject(waf);
    return result;
}

}  // namespace burntool
