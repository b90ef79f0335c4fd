// Each file decoded to the end for a builder that never finishes (the call ends with E_FAIL),
// against `ffmpeg -threads 1 -i f -f s16le -y /dev/null` on the same files in the same run.
//   fingerprint_bench [SCRATCH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fingerprint_builder.h"
#include "fingerprint_set.h"
#include "harness.h"
#include "win/path.h"

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Endless final : IFingerprintBuilder {
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT SetFormat(std::uint32_t, std::uint32_t, std::uint32_t) override { return S_OK; }
    std::int32_t AddSamples(const void* data, std::int32_t bytes) override {
        sum += bytes ? static_cast<const std::uint8_t*>(data)[bytes - 1] : 0;
        return 0;
    }
    HRESULT GetResult(IUnknown**) override { return E_FAIL; }
    unsigned sum = 0;
};

static double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int main(int argc, char** argv) {
    const sfs::path dir = argc > 1 ? argv[1] : "/tmp/fingerprint-bench";
    const std::vector<sfs::path> files = fingerprintBenchFiles(dir);

    double ours = 0, theirs = 0;
    Endless builder;
    for (const auto& f : files) {
        const std::u16string path = talmo::fs::toWindows(f.string()).value_or(u"");
        IUnknown* out = nullptr;
        auto t0 = Clock::now();
        const HRESULT hr =
            talmo::fingerprint::getFingerprint(path.c_str(), &builder, &out, nullptr, 1000, 10);
        ours += since(t0);
        if (hr != E_FAIL)
            std::fprintf(stderr, "%s: 0x%08x\n", f.c_str(), static_cast<unsigned>(hr));
        t0 = Clock::now();
        std::system(
            ("ffmpeg -v error -threads 1 -i '" + f.string() + "' -f s16le -y /dev/null").c_str());
        theirs += since(t0);
    }
    std::printf(
        "AudioPrint decode of %zu files: %.2f s; ffmpeg -threads 1: %.2f s; ratio %.2f "
        "(target <= 1.0)\n",
        files.size(), ours, theirs, ours / theirs);
    return 0;
}
