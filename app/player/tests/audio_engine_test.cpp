// The playback engine over the null output: what reaches the output judged by ffmpeg, ffprobe,
// sox and md5sum; the rows it picks; its messages; the play counts by sqlite3; the CD drives on
// disc images judged by cd-info and dd.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app_services.h"
#include "app_state.h"
#include "audio_engine.h"
#include "catalogue_library.h"
#include "cdrip/disc.h"
#include "cdrip/drive.h"
#include "fake_songs.h"
#include "music_db.h"
#include "song_item.h"
#include "support.h"
#include "talmo/testkit/command.h"
#include "win/drives.h"
#include "win/path.h"
#include "win/utf.h"

using talmo::testkit::runCommand;
using talmo::testkit::shellQuote;

namespace {

QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "audio_engine_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

std::string sh(const std::string& command) {
    const auto r = runCommand(command);
    EXPECT_TRUE(r.ok()) << command << "\n" << r.out;
    return r.out;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::u16string win(const std::string& native) {
    return *talmo::fs::toWindows(native);
}

// A playlist of songs, the first row playing none.
struct TestPlaylist : IEnginePlaylist {
    std::vector<std::unique_ptr<CSongItem>> rows;
    int playing = -1;
    int GetItemCount() override { return static_cast<int>(rows.size()); }
    CSongItem* FindSongItem(int row) override {
        return row >= 0 && row < GetItemCount() ? rows[row].get() : nullptr;
    }
    int GetPlayingIndex() override { return playing; }
    void SetPlayingIndex(int row) override { playing = row; }
    CSongItem& add(const std::u16string& path, int type = 14) {
        rows.push_back(std::make_unique<CSongItem>());
        rows.back()->m_strPath = path;
        rows.back()->m_nMediaType = type;
        return *rows.back();
    }
};

struct TestHost : IEngineHost {
    OPTION_INFO options;
    TestPlaylist playlist;
    std::vector<UINT> boxes;
    std::vector<std::u16string> texts;
    std::mutex m;
    std::vector<std::pair<UINT, WPARAM>> posted;
    std::vector<std::int64_t> shown;
    std::map<char16_t, int> sourceTypes;
    CMusicDB* db = nullptr;
    std::vector<std::string> control;
    int outputError = 0;
    talmo::audio::NullOutputOptions output{false, ""};
    // Opens the output in place of the null output when set.
    std::function<std::unique_ptr<talmo::audio::Output>()> makeOutput;

    OPTION_INFO& Options() override { return options; }
    IEnginePlaylist* Playlist() override { return &playlist; }
    int MessageBox(UINT id, UINT) override {
        boxes.push_back(id);
        return IDOK;
    }
    int MessageText(const std::u16string& text, UINT) override {
        texts.push_back(text);
        return IDOK;
    }
    std::u16string String(UINT id) override {
        if (id == 439) return u"%d kbit/s %.1f kHz %s %s";
        return u"s" + talmo::toUtf16(std::to_string(id));
    }
    void SetWaitCursor(bool) override {}
    void PostToPlayer(UINT msg, WPARAM w, LPARAM) override {
        std::lock_guard<std::mutex> lock(m);
        posted.emplace_back(msg, w);
    }
    void ShowPosition(std::int64_t s) override { shown.push_back(s); }
    void RefreshPlayer() override {}
    void RedrawSongRows(CSongItem*) override {}
    int DriveSourceType(char16_t letter) override {
        auto it = sourceTypes.find(letter);
        return it == sourceTypes.end() ? -1 : it->second;
    }
    CMusicDB* MusicDB() override { return db; }
    int LyricsFlag(const std::u16string&) override { return 0; }
    int GenrePresetIndex(const std::u16string&) override { return 3; }
    std::u16string TagValue(const char16_t* list, const std::u16string& key) override {
        return CAppState::GetTagValue(list, key);
    }
    HRESULT CDArrived(char16_t l) override {
        control.push_back("cdArrived " + std::string(1, static_cast<char>(l)));
        return S_OK;
    }
    HRESULT CDRemoved(char16_t l) override {
        control.push_back("cdRemoved " + std::string(1, static_cast<char>(l)));
        return S_OK;
    }
    void RemoveDriveSongs(char16_t l) override {
        control.push_back("RemoveDriveSongs " + std::string(1, static_cast<char>(l)));
    }
    std::unique_ptr<talmo::audio::Output> OpenOutput(int& error) override {
        error = outputError;
        if (outputError) return nullptr;
        if (makeOutput) return makeOutput();
        return talmo::audio::openNullOutput(output);
    }
    void reset() {
        options = OPTION_INFO{};
        playlist.rows.clear();
        playlist.playing = -1;
        boxes.clear();
        texts.clear();
        {
            std::lock_guard<std::mutex> lock(m);
            posted.clear();
        }
        shown.clear();
        sourceTypes.clear();
        db = nullptr;
        control.clear();
        outputError = 0;
        output = {false, ""};
        makeOutput = nullptr;
    }
    std::vector<std::pair<UINT, WPARAM>> messages() {
        std::lock_guard<std::mutex> lock(m);
        return posted;
    }
};

bool pumpUntil(const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The window thread also takes the program's own messages (the library's writes land so).
        talmo::thread::pumpPendingMessages();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The WAV the null output wrote, without its 44-byte header.
std::string wavData(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 44 ? all.substr(44) : std::string();
}

std::string md5(const std::string& bytes, const std::string& folder) {
    const std::string file = folder + "/md5-input";
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return trim(sh("md5sum < " + shellQuote(file) + " | cut -d' ' -f1"));
}

// sox's RMS level (dB) of a WAV file.
double rmsDb(const std::string& wav) {
    const std::string out =
        sh("sox " + shellQuote(wav) + " -n stats 2>&1 | awk '/^RMS lev dB/ {print $4}'");
    return std::stod(out);
}

// An output that plays only the frames the test grants, as fast as they come. With none left
// its thread waits inside a pull, as a device does while it plays out what it holds: whoever
// waits for it to let go of the source it pulls waits for the gate.
class GatedOutput final : public talmo::audio::Output {
  public:
    GatedOutput() {
        m_thread = std::thread([this] { run(); });
    }
    ~GatedOutput() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_quit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void attach(talmo::audio::PcmPull* source) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_source = source;
        m_cv.notify_all();
    }
    void detach(talmo::audio::PcmPull* source) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [&] { return m_pulling != source; });
        if (m_source == source) m_source = nullptr;
    }
    void suspend(bool paused) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paused = paused;
        m_cv.notify_all();
    }
    std::int64_t queuedFrames() override { return 0; }
    void wake() override { m_cv.notify_all(); }

    // Opens the gate for `frames` more frames.
    void grant(std::int64_t frames) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_credit += frames;
        m_cv.notify_all();
    }
    // Closes the gate; true once the output waits at it inside a pull.
    bool hold() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_credit = 0;
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_atGate; });
    }
    bool held() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_atGate && m_credit == 0;
    }
    // Closes the gate without waiting for the output to reach it (a suspended output pulls
    // nothing).
    void shut() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_credit = 0;
    }
    // Whether the channel suspended the output (a pause).
    bool suspended() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_paused;
    }
    // The frames played so far (left and right samples).
    std::vector<std::int16_t> played() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_played;
    }

  private:
    void run() {
        std::vector<std::int16_t> buffer(4096 * 2);
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_quit) {
            if (!m_source || m_paused) {
                m_cv.wait(lock);
                continue;
            }
            talmo::audio::PcmPull* source = m_pulling = m_source;
            m_atGate = m_credit == 0;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_quit || m_credit > 0; });
            m_atGate = false;
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(4096, m_credit));
            lock.unlock();
            const std::size_t n = m_quit ? 0 : source->pull(buffer.data(), want);
            lock.lock();
            m_pulling = nullptr;
            m_credit -= static_cast<std::int64_t>(n);
            m_played.insert(m_played.end(), buffer.begin(), buffer.begin() + n * 2);
            m_cv.notify_all();
            if (n == 0) m_cv.wait_for(lock, std::chrono::microseconds(200));
        }
        m_pulling = nullptr;
        m_cv.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    talmo::audio::PcmPull* m_source = nullptr;
    talmo::audio::PcmPull* m_pulling = nullptr;
    std::int64_t m_credit = 0;
    bool m_atGate = false, m_paused = false, m_quit = false;
    std::vector<std::int16_t> m_played;
    std::thread m_thread;
};

// The peak of the left samples of frames [from, to).
int peakOf(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t i = from; i < to && i * 2 < samples.size(); ++i)
        peak = std::max(peak, std::abs(static_cast<int>(samples[i * 2])));
    return peak;
}

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        host.output.wavPath = dir.path("out.wav");
    }
    void TearDown() override {
        if (engine) engine->Release();
    }
    // A fresh engine writing into `wav` (as fast as it can, or in real time).
    void start(bool realTime = false) {
        host.output.realTime = realTime;
        engine = std::make_unique<CAudioEngine>(host);
        ASSERT_TRUE(engine->Init(nullptr));
    }
    std::string make(const std::string& name, const std::string& command) {
        const std::string path = dir.path(name);
        sh(command + " " + shellQuote(path));
        return path;
    }
    bool ended() {
        for (const auto& [msg, w] : host.messages())
            if (msg == UWM_PLAYER_PLAY_INDEX) return true;
        return false;
    }
    // Plays row 0 to its end and answers what the output got.
    std::string playToEnd(const std::string& file) {
        host.playlist.add(win(file));
        EXPECT_EQ(engine->PlayIndex(0), 0);
        EXPECT_TRUE(pumpUntil([&] { return ended(); })) << file;
        engine->Release();
        engine.reset();
        return wavData(dir.path("out.wav"));
    }

    shelltest::TempDir dir;
    TestHost host;
    std::unique_ptr<CAudioEngine> engine;
};

const char* kFfmpeg = "ffmpeg -v error -y ";

TEST_F(Engine, FlatOutputIsTheDecodersPcmForWavMp3AndWma) {
    const struct {
        const char* name;
        const char* encode;
    } rows[] = {
        {"a.wav", "-c:a pcm_s16le"},
        {"a.mp3", "-c:a libmp3lame -b:a 128k -metadata title=Tagged -metadata artist=Someone"},
        {"v.mp3", "-c:a libmp3lame -q:a 5"},
        {"a.wma", "-c:a wmav2 -b:a 128k"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host.reset();
        host.output.wavPath = dir.path("out.wav");
        const std::string file =
            make(row.name, std::string(kFfmpeg) +
                               "-f lavfi -i sine=frequency=523:duration=2.5 -ac 2 -ar 44100 " +
                               row.encode);
        start();
        engine->SetVolume(100);
        const std::string got = playToEnd(file);
        const std::string want =
            sh("ffmpeg -v error -i " + shellQuote(file) + " -f s16le - | md5sum | cut -d' ' -f1");
        ASSERT_GT(got.size(), 44100u * 4 * 2);
        EXPECT_EQ(md5(got, dir.path()), trim(want));
    }
}

TEST_F(Engine, FileTypeTimeTagAgreesWithFfprobe) {
    const struct {
        const char* name;
        const char* encode;
        int type;
    } rows[] = {
        {"cbr.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k", 0},
        {"vbr.mp3", "-ar 48000 -ac 1 -c:a libmp3lame -q:a 4", 0},
        {"pcm.wav", "-ar 22050 -ac 1 -c:a pcm_s16le", 4},
        {"a.wma", "-ar 44100 -ac 2 -c:a wmav2 -b:a 96k", 5},
        {"a.flac", "-ar 44100 -ac 2 -c:a flac", 7},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file =
            make(row.name, std::string(kFfmpeg) + "-f lavfi -i sine=frequency=300:duration=6.4 " +
                               row.encode);
        const std::string probe =
            sh("ffprobe -v error -show_entries format=duration,size:stream=sample_rate,channels "
               "-of default=nw=1 " +
               shellQuote(file));
        auto value = [&](const std::string& key) {
            const std::size_t at = probe.find(key + "=");
            return std::stod(probe.substr(at + key.size() + 1));
        };
        SONG_FILE_INFO info;
        ASSERT_EQ(engine->GetFileTypeTimeTag(win(file), &info), 1);
        const int seconds = static_cast<int>(value("duration"));
        EXPECT_EQ(info.length, seconds);
        EXPECT_EQ(info.bitRate,
                  static_cast<int>(static_cast<long long>(value("size")) / (125 * seconds)));
        EXPECT_EQ(info.sampleRate, static_cast<int>(value("sample_rate") * 0.001));
        EXPECT_EQ(info.channels, static_cast<int>(value("channels")));
        EXPECT_EQ(info.mediaType, row.type);
        EXPECT_EQ(info.title,
                  win(file).substr(win(file).rfind(u'\\') + 1, std::string(row.name).find('.')));
    }
    // A playlist is never opened, whatever the case of its extension.
    SONG_FILE_INFO info;
    for (const char* name : {"list.M3U", "list.pls", "x.Nbx"}) {
        dir.write(name, "#EXTM3U\n");
        EXPECT_EQ(engine->GetFileTypeTimeTag(win(dir.path(name)), &info), 0) << name;
    }
    // Nothing opens a damaged file.
    dir.write("broken.mp3", std::string(5000, '\x55'));
    EXPECT_EQ(engine->GetFileTypeTimeTag(win(dir.path("broken.mp3")), &info), 0);
    EXPECT_EQ(engine->GetFileTypeTimeTag(win(dir.path("absent.wav")), &info), 0);
}

TEST_F(Engine, WmaTagsComeFromTheirKeys) {
    start();
    const std::string tagged = make(
        "tagged.wma", std::string(kFfmpeg) +
                          "-f lavfi -i sine=duration=1 -c:a wmav2 -metadata title=Song "
                          "-metadata artist=Singer -metadata album=Record -metadata genre=Jazz");
    // The year as players store it.
    sh("/usr/bin/python3 -c \"import mutagen.asf, sys; f = mutagen.asf.ASF(sys.argv[1]); "
       "f['WM/Year'] = '1987'; f.save()\" " +
       shellQuote(tagged));
    SONG_FILE_INFO info;
    ASSERT_EQ(engine->GetFileTypeTimeTag(win(tagged), &info), 1);
    EXPECT_EQ(info.title, u"Song");
    EXPECT_EQ(info.artist, u"Singer");
    EXPECT_EQ(info.album, u"Record");
    EXPECT_EQ(info.genre, u"Jazz");
    EXPECT_EQ(info.year, 1987);
    const std::string bare =
        make("untitled.wma", std::string(kFfmpeg) + "-f lavfi -i sine=duration=1 -c:a wmav2");
    SONG_FILE_INFO none;
    ASSERT_EQ(engine->GetFileTypeTimeTag(win(bare), &none), 1);
    EXPECT_EQ(none.title, u"untitled");
    EXPECT_EQ(none.year, 0);
}

TEST_F(Engine, EachBandMovesASineAtItsCentreByTwelveLessItsValue) {
    const double centres[] = {80, 143, 257, 460, 824, 1475, 2642, 4733, 8477, 14700};
    for (int band = 0; band < 10; ++band) {
        const std::string sine = make(
            "sine" + std::to_string(band) + ".wav",
            "sox -n -r 44100 -c 2 -b 16 -e signed-integer --no-dither -t wav - synth 1.5 sine " +
                std::to_string(centres[band]) + " gain -12 | sox -t wav - -t wav");
        const double flat = rmsDb(sine);
        for (int value : {0, 24}) {
            SCOPED_TRACE(testing::Message() << "band " << band << " value " << value);
            host.reset();
            host.output.wavPath = dir.path("out.wav");
            host.options.m_nEQ[band] = value;
            start();
            engine->SetVolume(100);
            playToEnd(sine);
            EXPECT_NEAR(rmsDb(dir.path("out.wav")) - flat, 12.0 - value, 0.3);
        }
    }
}

TEST_F(Engine, TenBandsOnPinkNoiseMatchFfmpegsEqualizerChain) {
    const std::string noise =
        make("pink.wav",
             "sox -n -r 44100 -c 2 -b 16 -e signed-integer --no-dither -t wav - synth 3 "
             "pinknoise gain -24 | sox -t wav - -t wav");
    int values[10] = {6, 18, 6, 18, 6, 18, 6, 18, 6, 18};  // +6 dB and -6 dB in turn
    std::copy(std::begin(values), std::end(values), host.options.m_nEQ);
    start();
    engine->SetVolume(100);
    playToEnd(noise);

    const double top = 44100 / 3;
    const double r = top / 80, octaves = std::log2(r) / 9;
    std::string chain;
    for (int i = 0; i < 10; ++i) {
        char band[160];
        std::snprintf(band, sizeof band, "%sequalizer=f=%.6f:t=o:w=%.9f:g=%d", i ? "," : "",
                      80 * std::pow(r, i / 9.0), octaves, 12 - values[i]);
        chain += band;
    }
    const std::string reference = dir.path("reference.wav");
    sh("ffmpeg -v error -y -i " + shellQuote(noise) + " -af " + shellQuote(chain) +
       " -c:a pcm_s16le " + shellQuote(reference));
    const std::string difference =
        trim(sh("sox -m -v 1 " + shellQuote(dir.path("out.wav")) + " -v -1 " +
                shellQuote(reference) + " -n stats 2>&1 | awk '/^RMS lev dB/ {print $4}'"));
    EXPECT_LT(std::stod(difference), -70.0) << difference;
}

TEST_F(Engine, BandCentresFollowTheStreamsRate) {
    const struct {
        int rate;
        double top;
    } rows[] = {{22050, 7350}, {44100, 14700}, {48000, 16000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        const std::string file = make(
            "r" + std::to_string(row.rate) + ".wav",
            std::string(kFfmpeg) + "-f lavfi -i sine=duration=3 -ar " + std::to_string(row.rate));
        host.reset();
        host.output.realTime = true;
        host.output.wavPath.clear();
        start(true);
        host.playlist.add(win(file));
        ASSERT_EQ(engine->PlayIndex(0), 0);
        EXPECT_EQ(engine->GetFrequency(), row.rate);
        EXPECT_NEAR(engine->GetEQBand(0).centreHz, 80, 0.01);
        EXPECT_NEAR(engine->GetEQBand(9).centreHz, row.top, 0.5);
        const double r = row.top / 80;
        for (int i = 0; i < 10; ++i) {
            EXPECT_NEAR(engine->GetEQBand(i).centreHz, 80 * std::pow(r, i / 9.0), 0.01);
            EXPECT_NEAR(engine->GetEQBand(i).octaves, std::log2(r) / 9, 1e-6);
        }
        engine->Release();
        engine.reset();
    }
}

TEST_F(Engine, NextAndPreviousRows) {
    start();
    const struct {
        int count, current, repeat, step, next, prev;
    } rows[] = {
        // A list that wraps around.
        {5, 0, 0, 1, 1, 4},
        {5, 4, 0, 1, 0, 3},
        {5, 2, 0, 2, 4, 0},
        {5, 1, 0, 3, 4, 2},  // before the first: as many back from the end as skipped
        {5, -1, 0, 1, 0, 4},
        // A list that stops at its ends.
        {5, 4, 1, 1, -1, 3},
        {5, 0, 1, 1, 1, -1},
        {5, 3, 1, 2, -1, 1},
        {1, 0, 1, 1, -1, -1},
        {1, 0, 0, 1, 0, 0},
        {0, -1, 0, 1, -1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.count << " " << row.current << " " << row.repeat << " " << row.step);
        host.playlist.rows.clear();
        for (int i = 0; i < row.count; ++i)
            host.playlist.add(u"C:\\none.mp3");
        host.playlist.playing = row.current;
        host.options.m_nRepeat = row.repeat;
        host.options.m_bRandom = 0;
        EXPECT_EQ(engine->GetNextIndex(row.step), row.next);
        EXPECT_EQ(engine->GetPrevIndex(row.step), row.prev);
    }
    // Shuffle stays in the list and never ends it, from any row.
    host.options.m_bRandom = 1;
    for (int count : {1, 2, 7}) {
        host.playlist.rows.clear();
        for (int i = 0; i < count; ++i)
            host.playlist.add(u"C:\\none.mp3");
        std::set<int> seen;
        for (int i = 0; i < 400; ++i) {
            host.playlist.playing = i % count;
            for (int got : {engine->GetNextIndex(1), engine->GetPrevIndex(3)}) {
                ASSERT_GE(got, 0);
                ASSERT_LT(got, count);
                seen.insert(got);
            }
        }
        EXPECT_EQ(static_cast<int>(seen.size()), count);
    }
}

TEST_F(Engine, PlayIndexWithoutAnOutputShowsTheMessageOfItsCode) {
    const struct {
        int code;
        UINT message;
    } rows[] = {{1, 592}, {3, 591}, {14, 590}, {23, 589}, {7, 593}};
    for (const auto& row : rows) {
        host.reset();
        host.outputError = row.code;
        CAudioEngine failing(host);
        EXPECT_FALSE(failing.Init(nullptr));
        EXPECT_EQ(failing.GetErrorCode(), row.code);
        host.playlist.add(u"C:\\x.wav");
        EXPECT_EQ(failing.PlayIndex(0), -1);
        EXPECT_EQ(host.boxes, std::vector<UINT>{row.message}) << row.code;
    }
}

// A row whose file is gone, or holds no sound the engine reads, does not play: what played
// stops (the window shows the player stopped, not the last song as if it went on), a missing
// file's row is marked, and the user is told which file and why, once, in the path form of this
// computer.
TEST_F(Engine, ARowThatDoesNotPlayStopsTheSoundAndTellsWhichFileAndWhy) {
    const std::string a = make("a.wav", std::string(kFfmpeg) + "-f lavfi -i sine=duration=5 -ac 2");
    start();
    EXPECT_EQ(engine->PlayIndex(0), -1) << "an empty list plays nothing";
    dir.write("broken.wma", std::string(20000, '\x30'));
    host.playlist.add(win(a));
    host.playlist.add(win(dir.path("absent.mp3")));
    host.playlist.add(win(dir.path("broken.wma")));
    ASSERT_EQ(engine->PlayIndex(0), 0);
    EXPECT_EQ(engine->ChannelIsActive(), 1);

    EXPECT_EQ(engine->PlayIndex(1), -1);
    EXPECT_EQ(engine->ChannelIsActive(), 0) << "the sound stopped";
    EXPECT_EQ(engine->GetTitle(), u"s104");
    EXPECT_EQ(host.playlist.playing, 1) << "the next step goes on from the refused row";
    EXPECT_EQ(host.playlist.rows[1]->m_bFileExists, 0u) << "the missing mark";
    EXPECT_EQ(engine->PlayIndex(2), -1);
    EXPECT_EQ(host.playlist.rows[2]->m_bFileExists, 1u) << "there, but not sound";
    EXPECT_EQ(engine->PlayIndex(3), -1);
    ASSERT_TRUE(pumpUntil([&] { return !host.texts.empty(); }));
    pumpUntil([] { return false; }, 50);
    EXPECT_TRUE(host.boxes.empty());
    // Each refusal told once, after the caller went on: both in one message here.
    ASSERT_EQ(host.texts.size(), 1u);
    EXPECT_EQ(talmo::toUtf8(host.texts[0]),
              dir.path("absent.mp3") + ": s533\n" + dir.path("broken.wma") + ": s544");
    // A file that is back plays again and loses its mark.
    std::filesystem::copy_file(a, dir.path("absent.mp3"));
    EXPECT_EQ(engine->PlayIndex(1), 1);
    EXPECT_EQ(host.playlist.rows[1]->m_bFileExists, 1u);
}

// Next, and the window's step after a refused row, go on to the next row that plays; at the
// list's end (repeat off), or once every row was refused in a row, playback stops.
TEST_F(Engine, NextStepsOverRowsThatDoNotPlayAndStopsWhenNoneDoes) {
    const std::string a = make("a.wav", std::string(kFfmpeg) + "-f lavfi -i sine=duration=5 -ac 2");
    const std::u16string gone = win(dir.path("gone.mp3")), also = win(dir.path("also.mp3"));
    const struct {
        const char* name;
        std::vector<std::u16string> rows;
        int first, repeat, random;
        int playing;  // the row playing at the end, -1 for none
        int told;     // files named
    } cases[] = {
        {"a gap", {win(a), gone, win(a)}, 0, 0, 0, 2, 1},
        {"two gaps", {win(a), gone, also, win(a), win(a)}, 0, 0, 0, 3, 2},
        {"the last row, repeat off", {win(a), gone}, 0, 1, 0, -1, 1},
        {"the last row, around the list", {win(a), gone}, 0, 0, 0, 0, 1},
        // A file listed more than once is named once (shuffled: whichever rows are drawn).
        {"nothing plays", {gone, also, gone}, -1, 0, 0, -1, 2},
        {"nothing plays, shuffled", {gone, gone, gone}, -1, 0, 1, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        host.output.wavPath = dir.path("out.wav");
        host.options.m_nRepeat = c.repeat;
        host.options.m_bRandom = c.random;
        start();
        for (const auto& row : c.rows)
            host.playlist.add(row);
        if (c.first >= 0) ASSERT_EQ(engine->PlayIndex(c.first), c.first);
        // The player window calls Next again for each step the engine asks it for (bounded).
        engine->PlayNext();
        for (std::size_t handled = 0, i = 0; i < 20; ++i) {
            const auto posted = host.messages();
            if (handled == posted.size()) break;
            if (posted[handled++].first == UWM_PLAYER_SKIP_NEXT) engine->PlayNext();
        }
        EXPECT_EQ(engine->ChannelIsActive(), c.playing >= 0 ? 1 : 0);
        if (c.playing >= 0 && !c.random) {
            EXPECT_EQ(host.playlist.playing, c.playing);
        }
        ASSERT_TRUE(pumpUntil([&] { return !host.texts.empty(); }));
        std::string told;
        for (const auto& t : host.texts)
            told += talmo::toUtf8(t) + "\n";
        int named = 0;
        for (std::size_t at = 0; (at = told.find(": s533", at)) != std::string::npos; ++at)
            ++named;
        EXPECT_EQ(named, c.told) << told;
        EXPECT_EQ(told.find(":\\"), std::string::npos) << "no drive-letter path: " << told;
        engine->Release();
        engine.reset();
    }
}

// A list played around again meets its missing file at each round: the user is told once,
// however often the song's end or Next passes the row; choosing the row again is answered again.
TEST_F(Engine, AMissingFileIsToldOnceHoweverOftenTheListComesAroundToIt) {
    const std::string a =
        make("a.wav", std::string(kFfmpeg) + "-f lavfi -i sine=duration=0.2 -ac 2");
    const std::string gone = dir.path("gone.mp3");
    host.options.m_nRepeat = 0;  // around the list
    start();
    host.playlist.add(win(a));
    host.playlist.add(win(gone));
    ASSERT_EQ(engine->PlayIndex(0), 0);
    // As the window does: a song's end asks for its next row, a refused row for a step of Next.
    int starts = 1;
    for (std::size_t handled = 0, i = 0; starts < 4 && i < 40; ++i) {
        ASSERT_TRUE(pumpUntil([&] { return host.messages().size() > handled; }));
        const auto [msg, w] = host.messages()[handled++];
        if (msg == UWM_PLAYER_PLAY_INDEX && engine->PlayIndex(static_cast<int>(w)) == -1)
            engine->PlayNext();
        else if (msg == UWM_PLAYER_SKIP_NEXT)
            engine->PlayNext();
        else
            continue;
        if (host.playlist.playing == 0 && engine->ChannelIsActive()) ++starts;
    }
    EXPECT_EQ(starts, 4) << "the list went around three times";
    pumpUntil([] { return false; }, 50);
    std::string told;
    for (const auto& t : host.texts)
        told += talmo::toUtf8(t) + "\n";
    EXPECT_EQ(told, gone + ": s533\n");
    // The user's own choice of the row is answered, even for a file told before.
    host.texts.clear();
    engine->Stop(0);
    EXPECT_EQ(engine->PlayIndex(1), -1);
    ASSERT_TRUE(pumpUntil([&] { return !host.texts.empty(); }));
    EXPECT_EQ(talmo::toUtf8(host.texts[0]), gone + ": s533");
}

TEST_F(Engine, PlayingCountsThePlayInTheLibrary) {
    shelltest::useDrives("E=" + dir.path() + ":fixed");
    shelltest::OwnRegistry reg{dir};
    ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"E:\\library.mdb"));
    make("song.wav", std::string(kFfmpeg) + "-f lavfi -i sine=duration=1 -ac 2");
    auto sql = [&](const std::string& statement) {
        return trim(
            sh("sqlite3 " + shellQuote(dir.path("library.mdb")) + " " + shellQuote(statement)));
    };
    sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, FilePath, "
        "FileVolume, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, CodecType, DRM, "
        "TrackNumber, PlayCount, LastPlayed, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) "
        "VALUES (7, 0, 0, 0, 0, 0, 'E:\\song.wav', 'E:', 10, 1, 1, 'wav', '', 1, 4, 0, 0, 0, 0, "
        "0)");
    shelltest::RecordingHost shell;
    shell.now = 1700000000;
    shelltest::FakeSongs songs;
    auto held = std::make_unique<CSongItem>();
    held->m_nSongID = 7;
    held->m_nPlayCount = 4;
    songs.songs.emplace(7u, std::move(held));
    CMusicDB db{songs};
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    host.db = &db;
    start();
    CSongItem& row = host.playlist.add(u"E:\\song.wav", 4);
    ASSERT_EQ(engine->PlayIndex(0), 0);
    EXPECT_EQ(row.m_nSongID, 7) << "found by its path";
    // The count is written off the window thread: it lands as the window's messages are taken.
    EXPECT_TRUE(pumpUntil([&] { return songs.songs[7]->m_nPlayCount == 5; }));
    EXPECT_EQ(sql("SELECT PlayCount, LastPlayed FROM Songs WHERE SongID = 7"), "5|1700000000");
    EXPECT_EQ(row.m_strTitle, u"song");
    EXPECT_EQ(row.m_nDurationSeconds, 1u);
    EXPECT_EQ(row.m_nSamplingRate, 44100);
    EXPECT_EQ(engine->GetInfo(), u"1411 kbit/s 44.1 kHz s441 s428");
    // The genre preset follows each song.
    EXPECT_EQ(host.messages().front(), std::make_pair(UINT{UWM_PLAYER_GENRE_PRESET}, WPARAM{3}));
    engine->Release();
    engine.reset();
    db.Close();
}

// A song starts while another writer (a synchronisation) holds the library: the window's next
// message is taken before the writer lets go, and the play is counted once it has, beside the
// writer's own change. The writer is a sqlite3 process holding its write transaction open until
// the test commits it: the gate.
TEST_F(Engine, ASongStartsWhileAnotherWriterHoldsTheLibrary) {
    shelltest::useDrives("E=" + dir.path() + ":fixed");
    shelltest::OwnRegistry reg{dir};
    ASSERT_NO_FATAL_FAILURE(shelltest::makeCatalogueLibrary(reg, u"E:\\library.mdb"));
    make("song.wav", std::string(kFfmpeg) + "-f lavfi -i sine=duration=1 -ac 2");
    const std::string library = shellQuote(dir.path("library.mdb"));
    auto sql = [&](const std::string& statement) {
        return trim(sh("sqlite3 " + library + " " + shellQuote(statement)));
    };
    sql("INSERT INTO Songs (SongID, TitleID, ArtistID, AlbumID, GenreID, Year, FilePath, "
        "FileVolume, FileSizeBytes, SourceTypeEnum, FileMediaTypeEnum, CodecType, DRM, "
        "TrackNumber, PlayCount, LastPlayed, ArtistOrder, AlbumOrder, GenreOrder, TitleOrder) "
        "VALUES (7, 0, 0, 0, 0, 0, 'E:\\song.wav', 'E:', 10, 1, 1, 'wav', '', 1, 4, 0, 0, 0, 0, "
        "0)");
    shelltest::RecordingHost shell;
    shell.now = 1700000000;
    shelltest::FakeSongs songs;
    auto held = std::make_unique<CSongItem>();
    held->m_nSongID = 7;
    held->m_nPlayCount = 4;
    songs.songs.emplace(7u, std::move(held));
    CMusicDB db{songs};
    ASSERT_EQ(db.Open(u"E:\\library.mdb"), 1);
    host.db = &db;
    start();
    host.playlist.add(u"E:\\song.wav", 4);

    // The writer holds the library's write lock: another write is refused at once.
    talmo::testkit::RunningCommand writer("sqlite3 " + library + " > /dev/null",
                                          talmo::testkit::RunningCommand::Pipe::input);
    ASSERT_TRUE(writer.started());
    // It waits for locks as a well-behaved writer does: without it, the probe below or our own
    // writer's retry holding the file for an instant makes its BEGIN or COMMIT give up.
    ASSERT_TRUE(writer.write(
        ".timeout 30000\nBEGIN IMMEDIATE;\nUPDATE Songs SET Year = 1999 WHERE SongID = 7;\n"));
    auto locked = [&] {
        return runCommand("sqlite3 " + library +
                          " 'PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;' 2>&1")
                   .out.find("locked") != std::string::npos;
    };
    ASSERT_TRUE(pumpUntil(locked));
    std::mutex m;
    std::condition_variable cv;
    bool returned = false, forced = false, committed = false;
    auto commit = [&] {
        if (committed) return;
        committed = true;
        writer.write("COMMIT;\n");
        writer.wait();
    };
    // Should the start wait for the writer, the writer is let go after a long while: the test
    // fails, never hangs.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return returned; })) {
            forced = true;
            commit();
        }
    });
    bool processed = false;
    QMetaObject::invokeMethod(
        &qtApp(), [&] { processed = true; }, Qt::QueuedConnection);
    const int row = engine->PlayIndex(0);
    {
        std::lock_guard<std::mutex> lock(m);
        returned = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(forced) << "the song's start waited for the other writer";
    EXPECT_EQ(row, 0);
    EXPECT_EQ(engine->ChannelIsActive(), 1);
    EXPECT_TRUE(pumpUntil([&] { return processed; }));
    if (!forced) {
        EXPECT_TRUE(locked()) << "the writer let go before the window went on";
        EXPECT_EQ(songs.songs[7]->m_nPlayCount, 4) << "counted before it was written";
    }

    commit();
    EXPECT_TRUE(pumpUntil([&] { return songs.songs[7]->m_nPlayCount == 5; }));
    EXPECT_EQ(sql("SELECT PlayCount, LastPlayed, Year FROM Songs WHERE SongID = 7"),
              "5|1700000000|1999");
    engine->Release();
    engine.reset();
    db.Close();
}

TEST_F(Engine, PauseFadesToSilenceAndStopFreesTheStream) {
    const std::string tone =
        make("tone.wav", std::string(kFfmpeg) + "-f lavfi -i sine=frequency=1000:duration=8 -ac 2");
    start(true);
    engine->SetVolume(100);
    host.playlist.add(win(tone));
    ASSERT_EQ(engine->PlayIndex(0), 0);
    EXPECT_EQ(engine->ChannelIsActive(), 1);
    ASSERT_TRUE(pumpUntil([&] { return engine->GetPlayedFrames() > 44100 / 2; }));

    const auto before = std::chrono::steady_clock::now();
    const std::int64_t at = engine->GetPlayedFrames();
    engine->Pause(1);
    const auto took = std::chrono::steady_clock::now() - before;
    // Pause waits for the fade, never for the rest of the 8 s tone.
    EXPECT_LT(took, std::chrono::seconds(8) - std::chrono::milliseconds(at * 1000 / 44100));
    EXPECT_EQ(engine->ChannelIsActive(), 3);
    // The fade is heard as the output plays; the channel pauses once it is silent.
    ASSERT_TRUE(pumpUntil([&] { return !engine->IsPausing(); }));
    const std::string paused = wavData(dir.path("out.wav"));
    const std::size_t frames = paused.size() / 4;
    // Everything played from 450 ms after the call on is silent.
    const std::size_t quietFrom = static_cast<std::size_t>(at + 44100 * 45 / 100);
    const auto* samples = reinterpret_cast<const std::int16_t*>(paused.data());
    for (std::size_t i = quietFrom; i < frames; ++i)
        ASSERT_EQ(samples[i * 2], 0) << "frame " << i << " of " << frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(wavData(dir.path("out.wav")).size(), paused.size()) << "nothing plays while paused";

    engine->Pause(1);  // resumes
    EXPECT_EQ(engine->ChannelIsActive(), 1);
    // A second played, past the 400 ms of the fade in.
    ASSERT_TRUE(
        pumpUntil([&] { return wavData(dir.path("out.wav")).size() > paused.size() + 44100 * 4; }));
    const std::string resumed = wavData(dir.path("out.wav"));
    const auto* after = reinterpret_cast<const std::int16_t*>(resumed.data());
    auto peakOf = [&](std::size_t from, std::size_t to) {
        int peak = 0;
        for (std::size_t i = from; i < to; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(after[i * 2])));
        return peak;
    };
    EXPECT_GE(peakOf(resumed.size() / 4 - 4410, resumed.size() / 4), peakOf(0, 4410) * 95 / 100)
        << "back at full volume";

    EXPECT_EQ(engine->Stop(1), 1);
    EXPECT_EQ(engine->ChannelIsActive(), 0);
    EXPECT_EQ(engine->GetPlayedFrames(), -1);
    EXPECT_EQ(engine->GetTitle(), u"s104");
}

TEST_F(Engine, ASongsStartGoesOnWhileTheLastSongFadesOut) {
    const std::string tone =
        make("tone.wav", std::string(kFfmpeg) + "-f lavfi -i sine=frequency=1000:duration=8 -ac 2");
    const std::string quiet =
        make("quiet.wav", std::string(kFfmpeg) + "-f lavfi -i anullsrc=r=44100:cl=stereo -t 8");
    const std::string shortTone = make(
        "short.wav", std::string(kFfmpeg) + "-f lavfi -i sine=frequency=1000:duration=0.3 -ac 2");
    const struct {
        const char* what;
        std::vector<std::string> rows;
        int next;
        bool playing;  // false: the song has played to its end
    } cases[] = {
        {"a playing song left for a silent one", {tone, quiet}, 1, true},
        {"the one song of the list again after its end", {shortTone}, 0, false},
    };
    constexpr std::int64_t kOpen = std::int64_t{1} << 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.reset();
        GatedOutput* output = nullptr;
        host.makeOutput = [&] {
            auto made = std::make_unique<GatedOutput>();
            output = made.get();
            return made;
        };
        start();
        engine->SetVolume(100);
        for (const std::string& row : c.rows)
            host.playlist.add(win(row));
        ASSERT_EQ(engine->PlayIndex(0), 0);
        if (c.playing) {
            output->grant(44100);
            ASSERT_TRUE(pumpUntil([&] { return output->played().size() / 2 >= 44100; }));
        } else {
            output->grant(kOpen);
            ASSERT_TRUE(pumpUntil([&] { return ended(); }));
        }
        // From here the output plays nothing more until the gate opens: a fade cannot end.
        ASSERT_TRUE(output->hold());
        const std::size_t switched = output->played().size() / 2;

        // The window has a message waiting while the next song starts. Should the start wait for
        // the fade, the gate is opened for it after a long while: the test fails, never hangs.
        bool processed = false;
        QMetaObject::invokeMethod(
            &qtApp(), [&] { processed = true; }, Qt::QueuedConnection);
        std::mutex m;
        std::condition_variable cv;
        bool returned = false, forced = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return returned; })) {
                forced = true;
                output->grant(kOpen);
            }
        });
        const int row = engine->PlayIndex(c.next);
        {
            std::lock_guard<std::mutex> lock(m);
            returned = true;
        }
        cv.notify_all();
        watchdog.join();
        EXPECT_FALSE(forced) << "the song's start waited for the fade of the last";
        EXPECT_EQ(row, c.next);
        EXPECT_EQ(engine->ChannelIsActive(), 1);
        EXPECT_TRUE(pumpUntil([&] { return processed; }));
        EXPECT_TRUE(output->held()) << "the window went on while the fade was held";

        if (c.playing) {
            // Opened, the gate lets the fade be heard: the tone sinks to silence over 400 ms
            // of what is played (not cut), under the silent song that has started.
            output->grant(44100);
            ASSERT_TRUE(pumpUntil([&] { return output->played().size() / 2 >= switched + 44100; }));
            const std::vector<std::int16_t> played = output->played();
            const int full = peakOf(played, switched - 4410, switched);

            EXPECT_GT(full, 2000);
            EXPECT_GE(peakOf(played, switched, switched + 441), full * 95 / 100);
            const int half = peakOf(played, switched + 8820 - 441, switched + 8820);
            EXPECT_GT(half, full * 40 / 100);
            EXPECT_LT(half, full * 60 / 100);
            EXPECT_EQ(peakOf(played, switched + 17640 + 64, switched + 44100), 0);
        } else {
            output->grant(kOpen);
            EXPECT_TRUE(pumpUntil([&] { return output->played().size() / 2 > switched + 4410; }))
                << "the song plays again";
        }
        output->grant(kOpen);
        engine->Release();
        engine.reset();
    }
}

// Pause and resume fade as the output plays, and the caller goes on at once: with the output
// held at its gate no fade can end, and the window's next message is taken all the same. The
// pause's fade is heard to silence before the channel pauses; the resume's rises from silence;
// a pause called off by a resume before its fade ended never pauses the channel.
TEST_F(Engine, PauseAndResumeFadeWhileTheWindowGoesOn) {
    const std::string tone = make(
        "tone.wav", std::string(kFfmpeg) + "-f lavfi -i sine=frequency=1000:duration=30 -ac 2");
    constexpr std::int64_t kOpen = std::int64_t{1} << 40;
    constexpr std::size_t kFade = 17640;  // 400 ms
    GatedOutput* output = nullptr;
    host.makeOutput = [&] {
        auto made = std::make_unique<GatedOutput>();
        output = made.get();
        return made;
    };
    start();
    engine->SetVolume(100);
    host.playlist.add(win(tone));
    ASSERT_EQ(engine->PlayIndex(0), 0);
    output->grant(44100);
    ASSERT_TRUE(pumpUntil([&] { return output->played().size() / 2 >= 44100; }));
    const int full = peakOf(output->played(), 44100 - 4410, 44100);
    ASSERT_GT(full, 2000);

    // Pause(1) with the output held: it returns with the channel still fading (not paused),
    // and the window's queued message is taken. Should it wait for the fade, the gate is opened
    // for it after a long while: the test fails, never hangs.
    auto pauseHeld = [&](const char* what) {
        SCOPED_TRACE(what);
        bool processed = false;
        QMetaObject::invokeMethod(
            &qtApp(), [&] { processed = true; }, Qt::QueuedConnection);
        std::mutex m;
        std::condition_variable cv;
        bool returned = false, forced = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return returned; })) {
                forced = true;
                output->grant(kOpen);
            }
        });
        EXPECT_EQ(engine->Pause(1), 1);
        {
            std::lock_guard<std::mutex> lock(m);
            returned = true;
        }
        cv.notify_all();
        watchdog.join();
        EXPECT_FALSE(forced) << "the call waited for its fade";
        EXPECT_TRUE(pumpUntil([&] { return processed; }));
    };

    // The pause: its fade is heard once the gate opens, then the channel pauses.
    ASSERT_TRUE(output->hold());
    std::size_t at = output->played().size() / 2;
    pauseHeld("pause");
    EXPECT_EQ(engine->ChannelIsActive(), 3) << "paused to the user from the call on";
    EXPECT_FALSE(output->suspended()) << "paused before its fade was heard";
    EXPECT_TRUE(output->held()) << "the fade went on while the output was held";
    output->grant(kFade + 4096);
    ASSERT_TRUE(pumpUntil([&] { return output->suspended(); })) << "never paused";
    EXPECT_EQ(engine->ChannelIsActive(), 3);
    std::vector<std::int16_t> played = output->played();
    EXPECT_GE(peakOf(played, at, at + 441), full * 95 / 100);
    int half = peakOf(played, at + kFade / 2 - 441, at + kFade / 2);
    EXPECT_GT(half, full * 40 / 100);
    EXPECT_LT(half, full * 60 / 100);
    EXPECT_EQ(peakOf(played, at + kFade + 64, played.size() / 2), 0);

    // The resume: the caller goes on at once; the volume rises from silence as the output plays.
    output->shut();
    at = played.size() / 2;
    pauseHeld("resume");
    EXPECT_EQ(engine->ChannelIsActive(), 1);
    EXPECT_FALSE(output->suspended());
    output->grant(44100);
    ASSERT_TRUE(pumpUntil([&] { return output->played().size() / 2 >= at + 44100; }));
    played = output->played();
    EXPECT_LT(peakOf(played, at, at + 441), full * 5 / 100);
    half = peakOf(played, at + kFade / 2 - 441, at + kFade / 2);
    EXPECT_GT(half, full * 40 / 100);
    EXPECT_LT(half, full * 60 / 100);
    EXPECT_GE(peakOf(played, at + 44100 - 4410, at + 44100), full * 95 / 100);

    // A pause called off halfway through its fade: the channel never pauses, and turns back up.
    ASSERT_TRUE(output->hold());
    at = output->played().size() / 2;
    pauseHeld("pause called off");
    output->grant(kFade / 2);
    ASSERT_TRUE(pumpUntil([&] { return output->played().size() / 2 >= at + kFade / 2; }));
    ASSERT_TRUE(output->hold());
    pauseHeld("resume halfway");
    EXPECT_EQ(engine->ChannelIsActive(), 1);
    output->grant(44100);
    ASSERT_TRUE(pumpUntil([&] { return output->played().size() / 2 >= at + kFade / 2 + 44100; }));
    EXPECT_FALSE(output->suspended()) << "the pause called off paused the channel";
    played = output->played();
    EXPECT_GE(peakOf(played, played.size() / 2 - 4410, played.size() / 2), full * 95 / 100);

    output->grant(kOpen);
    engine->Release();
    engine.reset();
}

TEST_F(Engine, SeekPlaysFromTheNewPlaceAndTheTickerShowsIt) {
    const std::string tone =
        make("long.wav", std::string(kFfmpeg) + "-f lavfi -i sine=frequency=200:duration=30 -ac 2");
    start(true);
    host.playlist.add(win(tone));
    ASSERT_EQ(engine->PlayIndex(0), 0);
    engine->Seek(20);
    const std::int64_t right = engine->GetPlayedFrames();
    EXPECT_GE(right, 20 * 44100);
    EXPECT_LT(right, 20 * 44100 + 44100 / 10);
    ASSERT_TRUE(pumpUntil([&] { return !host.shown.empty() && host.shown.back() == 20; }, 3000));
    EXPECT_EQ(engine->GetLengthSeconds(), 30);
}

TEST_F(Engine, EndOfStreamPostsTheNextRowOrStopsOnTheLast) {
    const std::string a =
        make("a.wav", std::string(kFfmpeg) + "-f lavfi -i sine=duration=0.3 -ac 2");
    for (int repeat : {0, 1}) {
        SCOPED_TRACE(repeat);
        host.reset();
        host.output.wavPath = dir.path("out.wav");
        host.options.m_nRepeat = repeat;
        start();
        host.playlist.add(win(a));
        host.playlist.add(win(a));
        ASSERT_EQ(engine->PlayIndex(1), 1);
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto& [msg, w] : host.messages())
                if (msg == UWM_PLAYER_PLAY_INDEX) return true;
            return false;
        }));
        for (const auto& [msg, w] : host.messages()) {
            if (msg == UWM_PLAYER_PLAY_INDEX) {
                EXPECT_EQ(static_cast<int>(w), repeat ? -1 : 0);
            }
        }
        engine->Release();
        engine.reset();
    }
}

TEST_F(Engine, LevelsAreFullScaleAndSilence) {
    const struct {
        const char* name;
        const char* synth;
        int level;
    } rows[] = {
        {"full.wav", "sin(2*PI*441*t)", 128},
        {"quiet.wav", "0", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host.reset();
        const std::string file =
            make(row.name, std::string(kFfmpeg) + "-f lavfi -i 'aevalsrc=" + row.synth + "|" +
                               row.synth + ":s=44100:d=3' -c:a pcm_s16le");
        start(true);
        engine->SetVolume(100);
        host.playlist.add(win(file));
        ASSERT_EQ(engine->PlayIndex(0), 0);
        ASSERT_TRUE(pumpUntil([&] { return engine->GetPlayedFrames() > 44100; }));
        pumpUntil([&] { return false; }, 120);
        EXPECT_EQ(engine->GetLevelLeft(), row.level);
        EXPECT_EQ(engine->GetLevelRight(), row.level);
        engine->Release();
        engine.reset();
    }
}

// ---- CD drives on disc images.

class Discs : public Engine {
  protected:
    // Track 1: 300 sectors, track 2: 450 sectors of a sine, track 3: data; and a data disc.
    void SetUp() override {
        Engine::SetUp();
        sh(std::string(kFfmpeg) + "-f lavfi -i sine=frequency=700:duration=20 -ac 2 -f s16le " +
           shellQuote(dir.path("pcm.raw")));
        makeDisc("--pcm " + shellQuote(dir.path("pcm.raw")) + " --data-last " +
                 shellQuote(dir.path("audio.cue")) + " 300 450 200");
        makeDisc("--data " + shellQuote(dir.path("data.cue")) + " 600");
    }
    void makeDisc(const std::string& arguments) {
        sh("/usr/bin/python3 " +
           shellQuote(std::string(std::getenv("TALMO_SOURCE_DIR")) +
                      "/platform/cdrip/tests/make_disc.py") +
           " " + arguments);
    }
    void drives(const std::string& list) {
        setenv("TALMO_DRIVES", list.c_str(), 1);
        talmo::fs::refreshDrives();
    }
    shelltest::OwnRegistry registry{dir};
};

TEST_F(Discs, TracksLengthsAndIdentifierAgreeWithCdInfo) {
    drives("E=" + dir.path("audio.cue") + ":cdrom");
    start();
    ASSERT_EQ(engine->GetCDDriveIndex(u'E'), 0);
    std::vector<int> tracks, seconds;
    engine->GetCDTrackList(0, tracks, seconds);
    EXPECT_EQ(tracks, (std::vector<int>{1, 2})) << "the data track is skipped";
    EXPECT_EQ(seconds, (std::vector<int>{300 * 2352 / 176400, 450 * 2352 / 176400}));

    // The CD database identifier from cd-info's track times: digit sums of the starts in
    // seconds, the seconds from the first track to the lead-out, the track count.
    const std::string info = sh("cd-info --no-header --no-device-info -q --cue-file " +
                                shellQuote(dir.path("audio.cue")) + " 2>/dev/null");
    std::map<int, int> starts;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        int number = 0, minutes = 0, seconds = 0, frames = 0;
        if (std::sscanf(line.c_str(), " %d: %d:%d:%d", &number, &minutes, &seconds, &frames) == 4)
            starts[number] = minutes * 60 + seconds;
    }
    ASSERT_EQ(starts.size(), 4u) << info;
    unsigned sums = 0;
    for (int t = 1; t <= 3; ++t)
        for (int n = starts[t]; n > 0; n /= 10)
            sums += static_cast<unsigned>(n % 10);
    const unsigned expected =
        ((sums % 255) << 24) | (static_cast<unsigned>(starts[170] - starts[1]) << 8) | 3u;
    const std::optional<talmo::cdrip::Toc> toc = talmo::cdrip::readToc(u'E');
    ASSERT_TRUE(toc);
    EXPECT_EQ(talmo::cdrip::cddbId(*toc), expected) << info;
    ASSERT_EQ(toc->tracks.size(), 3u);
    for (int t = 1; t <= 3; ++t)
        EXPECT_EQ((toc->tracks[t - 1].startLsn + 150) / 75, starts[t]) << t;

    SONG_FILE_INFO track;
    ASSERT_EQ(engine->GetCDTrackInfo(0, 2, &track), 1);
    EXPECT_EQ(track.title, u"Track02");
    EXPECT_EQ(track.length, 6);
    EXPECT_EQ(track.mediaType, 8);
    EXPECT_EQ(engine->GetCDTrackInfo(0, 3, &track), 0) << "a data track does not play";
}

TEST_F(Discs, TrackTwoPlaysItsSectorsAsTheImageHoldsThem) {
    drives("E=" + dir.path("audio.cue") + ":cdrom");
    host.sourceTypes[u'e'] = 3;
    start();
    engine->SetVolume(100);
    CSongItem& song = host.playlist.add(u"E:\\Track02.cda", 8);
    ASSERT_EQ(engine->PlayIndex(0), 0);
    EXPECT_EQ(song.m_nTrackNumber, 2) << "taken from the file name and kept";
    ASSERT_TRUE(pumpUntil([&] { return ended(); }));
    engine->Release();
    engine.reset();
    const std::string want =
        trim(sh("dd if=" + shellQuote(dir.path("audio.bin")) +
                " bs=2352 skip=300 count=450 status=none | md5sum | cut -d' ' -f1"));
    bool ended = false;
    for (const auto& [msg, w] : host.messages())
        ended |= msg == UWM_PLAYER_PLAY_INDEX;
    EXPECT_TRUE(ended);
    EXPECT_EQ(md5(wavData(dir.path("out.wav")), dir.path()), want);

    // "X:\TrackNN.cda" on a CD-ROM drive names the track without a file.
    Engine::start();
    SONG_FILE_INFO info;
    ASSERT_EQ(engine->GetFileTypeTimeTag(u"E:\\Track01.cda", &info), 1);
    EXPECT_EQ(info.track, 1);
    EXPECT_EQ(info.length, 4);
    EXPECT_EQ(info.mediaType, 8);
}

TEST_F(Discs, TrackNumbersComeFromTheNameWhenTheSongHasNone) {
    drives("E=" + dir.path("audio.cue") + ":cdrom");
    start();
    const struct {
        const char16_t* path;
        int stored;
        int played;
    } rows[] = {
        {u"E:\\Track05.cda", 5, 0},  // no track 5 on this disc: message 536
        {u"e:\\Track01.cda", 1, 1},
        {u"E:\\Track.cda", -1, 0},
        {u"E:\\Trackxx.cda", -1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(talmo::toUtf8(row.path));
        host.playlist.rows.clear();
        host.boxes.clear();
        CSongItem& song = host.playlist.add(row.path, 8);
        EXPECT_EQ(engine->PlayIndex(0), 0);
        EXPECT_EQ(song.m_nTrackNumber, row.stored);
        EXPECT_EQ(engine->ChannelIsActive(), row.played);
        if (row.stored == 5) {
            EXPECT_EQ(host.boxes, std::vector<UINT>{536});
        }
        engine->Stop(0);
    }
}

TEST_F(Discs, TheDriveBeingRippedRefusesItsTracks) {
    drives("E=" + dir.path("audio.cue") + ":cdrom");
    start();
    engine->SetRipDrive(0, 1);
    host.playlist.add(u"E:\\Track01.cda", 8);
    EXPECT_EQ(engine->PlayIndex(0), -2);
    EXPECT_EQ(host.boxes, std::vector<UINT>{602});
    EXPECT_EQ(host.playlist.playing, -1);
    engine->SetRipDrive(0, 0);
    EXPECT_EQ(engine->GetRipDrive(), -1);
    EXPECT_EQ(engine->PlayIndex(0), 0);
}

TEST_F(Discs, AudioDiscsAreAnnouncedDataDiscsAreNot) {
    drives("E=" + dir.path("audio.cue") + ":cdrom;F=" + dir.path("data.cue") +
           ":cdrom;G=" + dir.path("none.cue") + ":cdrom");
    start();
    // Letters: any case finds the drive; the audio question compares them as given.
    const struct {
        char16_t letter;
        int index;
        BOOL audio;
    } rows[] = {{u'E', 0, TRUE},  {u'e', 0, FALSE}, {u'F', 1, FALSE},
                {u'f', 1, FALSE}, {u'G', 2, FALSE}, {u'H', -1, FALSE}};
    for (const auto& row : rows) {
        EXPECT_EQ(engine->GetCDDriveIndex(row.letter), row.index) << static_cast<char>(row.letter);
        EXPECT_EQ(engine->IsAudioCDPresent(row.letter), row.audio) << static_cast<char>(row.letter);
    }
    EXPECT_EQ(engine->GetCDDriveText(u'e'), u"audio.cue");
    EXPECT_EQ(engine->IsCDReady(u'e'), 1);
    EXPECT_EQ(engine->IsCDReady(u'G'), 0);
    EXPECT_EQ(engine->IsCDDoorLocked(u'E'), 0);

    engine->AnnounceInsertedCDs();
    EXPECT_EQ(host.control, std::vector<std::string>{"cdArrived E"});
    EXPECT_EQ(engine->GetCDDrive(0)->m_nDiscKind, 2);
    EXPECT_EQ(engine->GetCDDrive(0)->m_bDiscReady, 1);
    EXPECT_EQ(engine->GetCDDrive(1)->m_nDiscKind, 1);
    EXPECT_EQ(engine->GetCDDrive(1)->m_bDiscReady, 1);
    EXPECT_EQ(engine->GetCDDrive(2)->m_bDiscReady, 0);

    host.control.clear();
    engine->ReleaseCDs();
    EXPECT_EQ(host.control, (std::vector<std::string>{"cdRemoved E", "RemoveDriveSongs E",
                                                      "RemoveDriveSongs F", "RemoveDriveSongs G"}));
    EXPECT_EQ(engine->GetCDDrive(0)->m_bDiscReady, 0);
}

}  // namespace
