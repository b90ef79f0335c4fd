#include "audio_engine.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "cddb_client.h"
#include "cdrip/disc.h"
#include "cdrip/drive.h"
#include "mp3_tag_record.h"
#include "music_db.h"
#include "player_files.h"
#include "song_item.h"
#include "utils.h"
#include "win/path.h"
#include "win/utf.h"
#include "wma_tags.h"

using talmo::audio::Channel;
using talmo::audio::Decoder;
using talmo::audio::OpenResult;
using talmo::audio::OpenStatus;

namespace {

constexpr int kFadeMs = 400;
// The CD database service's identifier and tag of the program, when the settings hold none.
constexpr const char16_t* kCddbClientId = u"2718305";
constexpr const char16_t* kCddbClientTag = u"5E2A7D19C04B8F36A1E95D27B3C8046F";
constexpr std::int64_t kCdBytesPerSecond = 176400;

char16_t upper(char16_t c) {
    return c > 96 && c < 128 ? static_cast<char16_t>(c - 32) : c;
}

// The number in a text as the C library reads it (leading blanks, a sign, digits; 0 for none).
int numberOf(const std::u16string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    int n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        n = n * 10 + (text[i] - u'0');
    return negative ? -n : n;
}

// The file name of a path without folder and extension.
std::u16string fileTitle(const std::u16string& path) {
    std::u16string name = path.substr(path.find_last_of(u"\\/") + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return name;
}

// The track number at the end of a file title such as "Track05".
int trailingTrack(const std::u16string& path) {
    const std::u16string title = fileTitle(path);
    return numberOf(title.size() > 2 ? title.substr(title.size() - 2) : title);
}

// printf-like formatting of a bundle text with typed arguments: %d takes the integer, %s the next
// text, %f / %.Nf the number; any other directive is copied as it stands, so a translated text
// can never read arguments it was not given.
std::u16string formatInfo(const std::u16string& format, int bitrate, double khz,
                          const std::u16string& channels, const std::u16string& kind) {
    std::u16string out;
    const std::u16string* texts[] = {&channels, &kind};
    int nextText = 0;
    bool intUsed = false, floatUsed = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        std::size_t j = i + 1;
        int precision = 6;
        if (format[j] == u'.') {
            precision = 0;
            ++j;
            while (j < format.size() && format[j] >= u'0' && format[j] <= u'9')
                precision = std::min(9, precision * 10 + (format[j++] - u'0'));
        }
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        const char16_t c = format[j];
        char buffer[64];
        if (c == u'%') {
            out += u'%';
        } else if (c == u'd' && !intUsed) {
            intUsed = true;
            std::snprintf(buffer, sizeof buffer, "%d", bitrate);
            out += talmo::toUtf16(buffer);
        } else if (c == u'f' && !floatUsed) {
            floatUsed = true;
            std::snprintf(buffer, sizeof buffer, "%.*f", precision, khz);
            out += talmo::toUtf16(buffer);
        } else if (c == u's' && nextText < 2) {
            out += *texts[nextText++];
        } else {
            out += format.substr(i, j - i + 1);
        }
        i = j;
    }
    return out;
}

UINT kindText(int kind) {
    static const UINT ids[] = {423, 424, 425, 427, 428, 426, 430, 431,
                               429, 432, 433, 434, 435, 437, 438};
    return kind >= 0 && kind <= 14 ? ids[kind] : 438;
}

UINT channelText(int channels) {
    // More than two channels are played as stereo.
    return channels == 0 ? 438 : channels == 1 ? 440 : 441;
}

std::mt19937& randomGenerator() {
    static std::mt19937 generator(
        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    return generator;
}

}  // namespace

// The playing channel and those still fading out, summed into the one output. The output is
// taken and let go on the engine's thread only (`attach` through a channel's play, `settle`); a
// faded channel leaves from any thread and only drops out of the sum.
class CAudioEngine::Mix final : public talmo::audio::Output, public talmo::audio::PcmPull {
  public:
    explicit Mix(talmo::audio::Output& output) : m_output(output) {}
    ~Mix() override {
        if (m_attached) m_output.detach(this);
    }
    void attach(PcmPull* source) override {
        if (!source) return;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end())
                m_sources.push_back(source);
        }
        if (!m_attached) {
            m_attached = true;
            m_output.attach(this);
        }
    }
    // A pull under way ends first: when this returns, `source` is not pulled.
    void detach(PcmPull* source) override {
        std::lock_guard<std::mutex> lock(m_lock);
        std::erase(m_sources, source);
    }
    // Lets go of the output when nothing is left to play (silence at once, as a stop is heard).
    void settle() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_sources.empty()) return;
        }
        if (m_attached) {
            m_attached = false;
            m_output.detach(this);
        }
    }
    void suspend(bool paused) override { m_output.suspend(paused); }
    std::int64_t queuedFrames() override { return m_output.queuedFrames(); }
    void wake() override { m_output.wake(); }

    std::size_t pull(std::int16_t* out, std::size_t frames) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // One channel is played as it comes, sample for sample.
        if (m_sources.size() == 1) return m_sources.front()->pull(out, frames);
        std::size_t most = 0;
        m_sum.assign(frames * talmo::audio::kOutputChannels, 0);
        m_one.resize(frames * talmo::audio::kOutputChannels);
        for (PcmPull* source : m_sources) {
            const std::size_t n = source->pull(m_one.data(), frames);
            for (std::size_t i = 0; i < n * talmo::audio::kOutputChannels; ++i)
                m_sum[i] += m_one[i];
            most = std::max(most, n);
        }
        for (std::size_t i = 0; i < most * talmo::audio::kOutputChannels; ++i)
            out[i] = static_cast<std::int16_t>(std::clamp(m_sum[i], -32768, 32767));
        return most;
    }

  private:
    talmo::audio::Output& m_output;
    bool m_attached = false;  // the engine's thread's
    std::mutex m_lock;
    std::vector<PcmPull*> m_sources;
    std::vector<int> m_sum;
    std::vector<std::int16_t> m_one;
};

// Channels fading out on a thread of their own while the next song plays: each is stopped and
// freed once silent or out of sound, so that no window waits for a fade.
class CAudioEngine::Fades {
  public:
    // `freed` runs on the fades' thread after each channel is freed.
    explicit Fades(std::function<void()> freed) : m_freed(std::move(freed)) {}
    ~Fades() { finish(0); }

    void add(std::shared_ptr<Channel> channel) {
        channel->setEndCallback({});
        channel->slideVolume(0, kFadeMs);
        std::lock_guard<std::mutex> lock(m_lock);
        m_fading.push_back(std::move(channel));
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_changed.notify_all();
    }
    // Waits up to `ms` for the fades to end, then stops what still sounds at once.
    void finish(int ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_fading.empty(); });
        m_quit = true;
        for (const auto& channel : m_fading)
            channel->stop();
        m_changed.notify_all();
        lock.unlock();
        if (m_thread.joinable()) m_thread.join();
        lock.lock();
        m_thread = std::thread();
        m_quit = false;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_quit || !m_fading.empty(); });
            if (m_fading.empty()) return;
            // Only this thread takes channels off the list: the front one stays alive unlocked.
            Channel* channel = m_fading.front().get();
            lock.unlock();
            // The slide moves as the output plays: a paused output holds it, finish() cuts it.
            while (!channel->waitSlide(kFadeMs + 50)) {
            }
            channel->stop();
            lock.lock();
            std::shared_ptr<Channel> done = std::move(m_fading.front());
            m_fading.pop_front();
            lock.unlock();
            done.reset();
            m_freed();
            lock.lock();
            m_changed.notify_all();
        }
    }

    std::function<void()> m_freed;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<Channel>> m_fading;
    bool m_quit = false;
    std::thread m_thread;
};

// A pause's fade waited for on a thread of its own: the channel is paused once its volume reached
// silence, so that no window waits for the fade. A pause called off (a resume, a stop, another
// song) before then never pauses the channel.
class CAudioEngine::Pauses {
  public:
    ~Pauses() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_quit = true;
            ++m_wanted;
            // The engine is going: a fade still held by the output ends here.
            if (m_waited) m_waited->stop();
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // Fades the channel out and pauses it at silence.
    void fadeThenPause(const std::shared_ptr<Channel>& channel) {
        channel->slideVolume(0, kFadeMs);
        std::lock_guard<std::mutex> lock(m_lock);
        m_pending = channel;
        m_pendingFor = ++m_wanted;
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_changed.notify_all();
    }
    // When this returns, no pause asked before is made.
    void cancel() {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_wanted;
        m_pending.reset();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_quit || m_pending; });
            if (m_quit) return;
            std::shared_ptr<Channel> channel = std::move(m_pending);
            const std::uint64_t wanted = m_pendingFor;
            m_waited = channel;
            lock.unlock();
            // The slide moves as the output plays: a paused or held output holds it. A resume
            // turns it back up; a stop, or the song's end, ends it.
            while (!channel->waitSlide(kFadeMs + 50)) {
            }
            lock.lock();
            if (wanted == m_wanted && !m_quit) channel->pause();
            m_waited.reset();
            lock.unlock();
            channel.reset();
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::shared_ptr<Channel> m_pending, m_waited;
    std::uint64_t m_wanted = 0, m_pendingFor = 0;
    bool m_quit = false;
    std::thread m_thread;
};

int MediaTypeOfChannel(std::uint32_t channelType) {
    switch (channelType) {
        case talmo::audio::kChannelMpeg1:
        case talmo::audio::kChannelMpeg2:
        case talmo::audio::kChannelMpeg3:
            return 0;
        case talmo::audio::kChannelWavPcm:
            return 4;
        case talmo::audio::kChannelWma:
            return 5;
        case talmo::audio::kChannelOther:
            return 7;
        case talmo::audio::kChannelCd:
            return 8;
        default:
            return 14;
    }
}

CAudioEngine::CAudioEngine(IEngineHost& host)
    : m_host(host), m_alive(std::make_shared<std::atomic<bool>>(true)) {
    randomGenerator();
}

CAudioEngine::~CAudioEngine() {
    *m_alive = false;
    // The client's look-ups work on the drive records: they end before the records go.
    ReleaseCddbClient();
    m_channel.reset();
    m_pauses.reset();
    m_fades.reset();
    m_mix.reset();
    m_output.reset();
}

// ---- Life cycle.

BOOL CAudioEngine::Init(IPlayerWindow* playerWindow) {
    m_pOwnerWnd = playerWindow;
    if (m_bInitialized) return TRUE;
    int error = 0;
    m_output = m_host.OpenOutput(error);
    if (!m_output) {
        m_nInitError = error ? error : talmo::audio::kOutputErrorDriver;
        return FALSE;
    }
    m_bInitialized = 1;
    EnumerateCDDrives();
    m_gui = std::make_unique<QObject>();
    m_mix = std::make_unique<Mix>(*m_output);
    // A fade that ends lets go of the output when nothing else plays, on the engine's thread.
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    m_fades = std::make_unique<Fades>([this, alive, gui = m_gui.get()] {
        QMetaObject::invokeMethod(
            gui,
            [this, alive] {
                auto still = alive.lock();
                if (still && *still && m_mix) m_mix->settle();
            },
            Qt::QueuedConnection);
    });
    m_pauses = std::make_unique<Pauses>();
    m_ticker = new QTimer(m_gui.get());
    QObject::connect(m_ticker, &QTimer::timeout, m_gui.get(), [this] { OnTicker(); });
    m_strTitle = m_host.String(104);
    if (!m_pCddbClient) {
        // The service knows the program by an identifier and a tag kept in the settings.
        std::u16string id = m_host.SettingText(u"cddbclientid");
        std::u16string tag = m_host.SettingText(u"cddbclienttag");
        if (id.empty()) id = kCddbClientId;
        if (tag.empty()) tag = kCddbClientTag;
        m_pCddbClient = std::make_unique<CCddbClient>(*this);
        m_pCddbClient->m_pOwnerWnd = m_pOwnerWnd;
        m_pCddbClient->m_getProgramOwner = [this] { return m_host.OwnerWindow(); };
        if (m_makeCddbControl) m_pCddbClient->m_createControl = m_makeCddbControl;
        m_pCddbClient->SetClientInfo(id, tag, u"2", u"");
        m_pCddbClient->Start();
    }
    return TRUE;
}

void CAudioEngine::ReleaseCddbClient() {
    m_pCddbClient.reset();
}

void CAudioEngine::Release() {
    StopTicker();
    Stop(1);
    FreeStream();
    ReleaseCddbClient();
    ReleaseCDs();
    FreeCDDrives();
    // The last song's fade is heard to its end; a stalled output does not hold the exit.
    if (m_fades) m_fades->finish(kFadeMs + 50);
    m_fades.reset();
    m_pauses.reset();
    m_gui.reset();
    m_ticker = nullptr;
    m_mix.reset();
    m_output.reset();
    m_bInitialized = 0;
}

// ---- Playback.

int CAudioEngine::PlayIndex(int row) {
    m_host.Trace("PlayIndex " + std::to_string(row));
    m_bRowRefused = false;
    // The row the end of the last song asked for is a step too.
    const bool endStep = row >= 0 && row == std::exchange(m_nStreamEndRow, -1);
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{m_bStepping, std::exchange(m_bStepping, m_bStepping || endStep)};
    if (!m_bInitialized) {
        UINT id = 593;
        switch (m_nInitError) {
            case 1:
                id = 592;
                break;
            case 3:
                id = 591;
                break;
            case 14:
                id = 590;
                break;
            case 23:
                id = 589;
                break;
        }
        m_host.MessageBox(id, MB_ICONINFORMATION);
        return -1;
    }
    IEnginePlaylist* list = m_host.Playlist();
    const int count = list ? list->GetItemCount() : 0;
    if (row < 0 && count > 0) row = 0;
    if (count <= 0 || row >= count) return -1;
    CSongItem* song = list->FindSongItem(row);
    if (!song) return -1;

    if (song->m_nMediaType == 8) {
        const std::u16string& path = song->m_strPath;
        if (m_nRipDrive != -1 && !path.empty()) {
            const CCDDriveInfo* ripped = GetCDDrive(m_nRipDrive);
            if (ripped && ripped->m_chLetter == upper(path[0])) {
                m_host.MessageBox(602, MB_ICONINFORMATION);
                return -2;
            }
        }
        if (!path.empty()) {
            const int drive = GetCDDriveIndex(path[0]);
            if (drive != -1) {
                int track = song->m_nTrackNumber;
                if (track < 1) {
                    const int fromName = trailingTrack(path);
                    if (fromName > 0) song->m_nTrackNumber = track = fromName;
                }
                if (track >= 1) OpenAndPlayCDTrack(drive, track, song);
            }
        } else if (song->m_nCDTrack != -1) {
            OpenAndPlayCDTrack(song->m_nCDTrack, song->m_nTrackNumber, song);
        }
    } else {
        std::u16string path = song->m_strPath;
        std::erase(path, u'"');
        const bool exists = !path.empty() && fileExists(path);
        if (!exists || !OpenAndPlayFile(path, song)) return RefuseRow(row, *song, path, exists);
        song->m_bFileExists = 1;
        if (!m_toldRefusals.empty()) m_toldRefusals.erase(talmo::fs::displayPath(path));
    }
    m_nSkipCount = 0;
    list->SetPlayingIndex(row);
    m_host.RefreshPlayer();
    m_host.RedrawSongRows(song);
    return row;
}

int CAudioEngine::RefuseRow(int row, CSongItem& song, const std::u16string& path, bool exists) {
    // Whatever played before stops here: the window shows the player stopped, not the last
    // song's title as if it went on.
    Stop(0);
    FreeStream();
    StopTicker();
    m_bRowRefused = true;
    if (!exists) song.m_bFileExists = 0;
    // The next step goes on from this row.
    if (IEnginePlaylist* list = m_host.Playlist()) list->SetPlayingIndex(row);
    m_host.RefreshPlayer();
    m_host.RedrawSongRows(&song);
    // A file without a decoder for its audio was told already (message 534).
    if (exists && m_lastOpenStatus == OpenStatus::unsupportedStream) return -1;
    const std::u16string shown = talmo::fs::displayPath(path.empty() ? song.m_strPath : path);
    // A list played around again meets the same file each time: a step passes a file told
    // before in silence (its row keeps the mark); the user's own choice of the row is answered.
    const bool toldBefore = !m_toldRefusals.insert(shown).second;
    if (toldBefore && m_bStepping) return -1;
    std::u16string text = m_host.String(exists ? 544 : 533);
    if (const std::size_t at = text.find(u"%s"); at != std::u16string::npos)
        text.replace(at, 2, shown);
    else
        text = shown + u": " + text;
    m_refusalTexts.push_back(std::move(text));
    m_host.Trace("RefuseRow " + std::to_string(row));
    // Told once the caller has gone on, so that the next song starts under the message.
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    if (m_gui)
        QMetaObject::invokeMethod(
            m_gui.get(),
            [this, alive] {
                auto still = alive.lock();
                if (still && *still) TellRefusals(*still);
            },
            Qt::QueuedConnection);
    return -1;
}

void CAudioEngine::TellRefusals(const std::atomic<bool>& alive) {
    // One message at a time: refusals met while one is open are told after it.
    if (m_bTelling) return;
    m_bTelling = true;
    while (!m_refusalTexts.empty()) {
        std::u16string text;
        for (const std::u16string& t : m_refusalTexts)
            text += (text.empty() ? u"" : u"\n") + t;
        m_refusalTexts.clear();
        m_host.MessageText(text, MB_ICONWARNING);
        // The engine may be gone once the message is answered (the program ended meanwhile).
        if (!alive) return;
    }
    m_bTelling = false;
}

bool CAudioEngine::StartStream(std::unique_ptr<talmo::audio::Source> source,
                               std::uint32_t channelType, std::int64_t fileBytes) {
    const talmo::audio::PcmFormat format = source->format();
    m_channel = std::make_shared<Channel>(std::move(source), *m_mix);
    m_channelType = channelType;
    // The end of the stream is taken on the thread of the engine: the next row is the
    // playlist's, which belongs to that thread.
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    QObject* gui = m_gui.get();
    Channel* channel = m_channel.get();
    m_channel->setEndCallback([this, alive, gui, channel] {
        QMetaObject::invokeMethod(
            gui,
            [this, alive, channel] {
                auto still = alive.lock();
                if (still && *still && m_channel.get() == channel) OnStreamEnd();
            },
            Qt::QueuedConnection);
    });
    const std::int64_t frames = m_channel->length();
    m_nLengthBytes = frames > 0 ? frames * talmo::audio::kOutputFrameBytes : 0;
    if (m_nLengthBytes) m_nLengthSeconds = m_nLengthBytes / kCdBytesPerSecond;
    m_nFrequency = static_cast<int>(format.sampleRate);
    m_nChannels = format.channels;
    m_channel->setVolume(m_nVolume / 100.0f);
    ApplyEQ(static_cast<unsigned>(std::min(m_nFrequency / 3, 16000)));
    if (m_nLengthSeconds) {
        m_nFileBytes = fileBytes;
        m_nBitrate = static_cast<int>(m_nFileBytes / (125 * m_nLengthSeconds));
    }
    return true;
}

void CAudioEngine::FinishOpen(CSongItem* song, const std::u16string& path, bool cd) {
    m_channel->play(true);
    StartTicker(50);
    if (song) {
        if (!cd && m_strTitle.empty()) m_strTitle = fileTitle(path);
        if (cd) {
            m_strTitle = song->m_strTitle;
            m_strArtist = song->m_strArtist;
            m_strAlbum = song->m_strAlbum;
            m_strGenre = song->m_strGenre;
        } else {
            song->m_strTitle = m_strTitle;
            song->m_strArtist = m_strArtist;
            song->m_strAlbum = m_strAlbum;
            song->m_strGenre = m_strGenre;
            song->m_nDurationSeconds = static_cast<std::uint32_t>(m_nLengthSeconds);
            song->m_nBitRate = m_nBitrate * 1000;
            song->m_nSamplingRate = m_nFrequency;
            song->m_nContentSourceFlag = m_host.LyricsFlag(path);
        }
        m_strInfo = formatInfo(m_host.String(439), m_nBitrate, m_nFrequency * 0.001,
                               m_host.String(channelText(m_nChannels)),
                               m_host.String(kindText(song->m_nMediaType)));
        if (CMusicDB* db = m_host.MusicDB()) {
            const std::u16string songPath = cd ? song->m_strPath : path;
            if (song->m_nSongID == 0) {
                if (auto found = db->GetSongInfoByPath(songPath, cd ? 3 : 1))
                    song->m_nSongID = found->m_nSongID;
            }
            // Written off this thread: a synchronisation may hold the database for long.
            db->CountPlayLater(static_cast<std::uint32_t>(song->m_nSongID), songPath);
        }
    }
    if (m_host.Options().m_bAutoPreset)
        m_host.PostToPlayer(UWM_PLAYER_GENRE_PRESET,
                            static_cast<WPARAM>(m_host.GenrePresetIndex(m_strGenre)), 0);
}

int CAudioEngine::OpenAndPlayFile(const std::u16string& path, CSongItem* song) {
    if (!m_bInitialized) return 0;
    m_host.SetWaitCursor(true);
    Stop(1);
    FreeStream();
    m_strTitle.clear();
    OpenResult result;
    std::unique_ptr<Decoder> decoder = Decoder::openPath(path, result);
    m_lastOpenStatus = result.status;
    if (!decoder) {
        // No decoder for the file's audio is the missing-codec failure; the rest fail silently.
        if (result.status == OpenStatus::unsupportedStream) m_host.MessageBox(534, MB_ICONSTOP);
        FreeStream();
        m_host.SetWaitCursor(false);
        return 0;
    }
    const std::uint32_t type = decoder->channelType();
    const std::int64_t fileBytes = decoder->fileBytes();
    StartStream(std::move(decoder), type, fileBytes);
    if (type >= talmo::audio::kChannelMpeg1 && type <= talmo::audio::kChannelMpeg3) {
        CMp3TagRecord record;
        if (record.ReadFileTags(path)) {
            if (!record.GetTitle().empty()) m_strTitle = record.GetTitle();
            m_strArtist = record.GetArtist();
            m_strAlbum = record.GetAlbum();
            m_strGenre = record.GetGenre();
        }
    } else if (type == talmo::audio::kChannelWma) {
        SONG_FILE_INFO info;
        if (ReadWmaFileInfo(path, &info)) {
            m_strTitle = info.title;
            m_strArtist = info.artist;
            m_strAlbum = info.album;
            m_strGenre = info.genre;
        }
    }
    FinishOpen(song, path, false);
    m_host.SetWaitCursor(false);
    return 1;
}

int CAudioEngine::OpenAndPlayCDTrack(int drive, int track, CSongItem* song) {
    if (!m_bInitialized) return 0;
    m_host.SetWaitCursor(true);
    Stop(1);
    FreeStream();
    m_strTitle.clear();
    const CCDDriveInfo* record = GetCDDrive(drive);
    DWORD error = ERROR_INVALID_DRIVE;
    std::unique_ptr<talmo::audio::Source> source =
        record ? talmo::cdrip::openTrack(record->m_chLetter, track, &error) : nullptr;
    if (!source) {
        // Not ready (or unreadable), no such track, not an audio track.
        if (error == ERROR_NOT_READY || error == ERROR_INVALID_DRIVE || error == ERROR_READ_FAULT)
            m_host.MessageBox(535, MB_ICONSTOP);
        else if (error == ERROR_INVALID_PARAMETER)
            m_host.MessageBox(536, MB_ICONSTOP);
        else if (error == ERROR_NOT_SUPPORTED)
            m_host.MessageBox(537, MB_ICONSTOP);
        FreeStream();
        m_host.SetWaitCursor(false);
        return 0;
    }
    const std::int64_t bytes = source->lengthFrames() * 4;
    StartStream(std::move(source), talmo::audio::kChannelCd, bytes);
    FinishOpen(song, std::u16string(), true);
    m_host.SetWaitCursor(false);
    return 1;
}

void CAudioEngine::FreeStream() {
    CancelPause();
    if (m_channel) {
        m_channel->stop();
        m_channel.reset();
    }
    if (m_mix) m_mix->settle();
    m_channelType = 0;
    m_nLengthSeconds = m_nLengthBytes = m_nFileBytes = 0;
    m_nElapsed = 0;
    m_nLastShown = -1;
    m_nPosition = 0;
    m_nBitrate = m_nFrequency = m_nChannels = 0;
    m_nLevelLeft = m_nLevelRight = 0;
    m_strTitle.clear();
    m_strArtist.clear();
    m_strAlbum.clear();
    m_strGenre.clear();
    m_strInfo.clear();
    m_nScrollPos[0] = m_nScrollPos[1] = m_nScrollPos[2] = 0;
    m_strTitle = m_host.String(104);
}

int CAudioEngine::ChannelIsActive() {
    return m_channel ? static_cast<int>(State()) : 0;
}

Channel::State CAudioEngine::State() const {
    // A pause whose fade is still heard is a pause to the user: the next click resumes.
    return m_bPausing ? Channel::paused : m_channel->state();
}

bool CAudioEngine::IsPausing() const {
    return m_bPausing && m_channel && m_channel->state() == Channel::playing;
}

void CAudioEngine::CancelPause() {
    if (!m_bPausing) return;
    m_bPausing = false;
    if (m_pauses) m_pauses->cancel();
}

int CAudioEngine::Play() {
    IEnginePlaylist* list = m_host.Playlist();
    const int playing = list ? list->GetPlayingIndex() : -1;
    if (m_channel) {
        switch (State()) {
            case Channel::stopped:
            case Channel::playing:
                return PlayIndex(playing);
            case Channel::paused:
                Resume();
                return 1;
            default:
                return 0;
        }
    }
    return PlayIndex(playing < 0 ? GetNextIndex(1) : playing);
}

void CAudioEngine::Resume() {
    if (!m_channel) return;
    // A pause still fading is called off: the volume turns back up from where the fade got to.
    CancelPause();
    m_channel->play(false);
    StartTicker(50);
    // The fade in is heard as the output plays; the caller goes on at once.
    m_channel->slideVolume(m_nVolume / 100.0f, kFadeMs);
}

int CAudioEngine::Pause(int fade) {
    if (!m_channel) return 0;
    const Channel::State state = State();
    if (state == Channel::playing) {
        if (fade == 1 && m_pauses) {
            // The caller goes on at once: the channel is paused on the pauses' thread once
            // silent.
            m_bPausing = true;
            m_pauses->fadeThenPause(m_channel);
        } else {
            m_channel->pause();
        }
    } else if (state == Channel::paused) {
        Resume();
    }
    return 1;
}

int CAudioEngine::Stop(int fade) {
    // A row a song's end asked for and not played yet is the user's own choice after a stop.
    m_nStreamEndRow = -1;
    if (!m_channel) return 0;
    const Channel::State state = m_channel->state();
    CancelPause();
    if (state != Channel::playing && state != Channel::paused) return 0;
    if (fade == 1 && state == Channel::playing) {
        // The caller goes on at once (a next song starts under the fade): the channel fades out
        // and is freed on the fades' thread.
        m_fades->add(std::move(m_channel));
    } else {
        m_channel->stop();
    }
    FreeStream();
    StopTicker();
    return 1;
}

int CAudioEngine::GetNextIndex(int step) {
    IEnginePlaylist* list = m_host.Playlist();
    const int count = list ? list->GetItemCount() : 0;
    if (count <= 0) return -1;
    const int current = list->GetPlayingIndex();
    if (m_host.Options().m_bRandom)
        return std::uniform_int_distribution<int>(0, count - 1)(randomGenerator());
    const long long next = static_cast<long long>(current) + step;
    if (m_host.Options().m_nRepeat == 1 && next >= count) return -1;
    return static_cast<int>(((next % count) + count) % count);
}

int CAudioEngine::GetPrevIndex(int step) {
    IEnginePlaylist* list = m_host.Playlist();
    const int count = list ? list->GetItemCount() : 0;
    if (count <= 0) return -1;
    const int current = list->GetPlayingIndex();
    if (m_host.Options().m_bRandom)
        return std::uniform_int_distribution<int>(0, count - 1)(randomGenerator());
    const int prev = current - step;
    if (prev >= 0) return prev;
    if (m_host.Options().m_nRepeat == 1) return -1;
    // Past the first row: as far back from the end as the step went; a step longer than the
    // list wraps around again.
    return ((count - step) % count + count) % count;
}

// A refused row is marked as the playing one, so each step goes on from there by one row. The
// steps end at a row that plays, at the list's end (repeat off), or once every row of the list
// was refused in a row (also in shuffle, which never ends the list); a row refused for another
// cause (no sound output, a CD being ripped) ends them too.
void CAudioEngine::PlayNext() {
    IEnginePlaylist* list = m_host.Playlist();
    const int count = list ? list->GetItemCount() : 0;
    const int index = m_nSkipCount >= count ? -1 : GetNextIndex(1);
    if (index < 0) {
        m_nSkipCount = 0;
        FreeStream();
        StopTicker();
        m_host.RefreshPlayer();
        return;
    }
    m_bStepping = true;
    const int played = PlayIndex(index);
    m_bStepping = false;
    if (played == -1 && m_bRowRefused) {
        ++m_nSkipCount;
        m_host.PostToPlayer(UWM_PLAYER_SKIP_NEXT, 0, 0);
    }
}

void CAudioEngine::PlayPrev() {
    IEnginePlaylist* list = m_host.Playlist();
    const int count = list ? list->GetItemCount() : 0;
    const int index = m_nSkipCount >= count ? -1 : GetPrevIndex(1);
    if (index < 0) {
        m_nSkipCount = 0;
        FreeStream();
        StopTicker();
        m_host.RefreshPlayer();
        return;
    }
    m_bStepping = true;
    const int played = PlayIndex(index);
    m_bStepping = false;
    if (played == -1 && m_bRowRefused) {
        ++m_nSkipCount;
        m_host.PostToPlayer(UWM_PLAYER_SKIP_PREV, 0, 0);
    }
}

void CAudioEngine::OnStreamEnd() {
    m_nStreamEndRow = GetNextIndex(1);
    m_host.PostToPlayer(UWM_PLAYER_PLAY_INDEX, static_cast<WPARAM>(m_nStreamEndRow), 0);
}

void CAudioEngine::SetVolume(int volume) {
    m_nVolume = std::clamp(volume, 0, 100);
    // A pause's fade goes on to silence; the resume turns up to the new volume.
    if (m_channel && !m_bPausing) m_channel->setVolume(m_nVolume / 100.0f);
}

void CAudioEngine::Seek(unsigned seconds) {
    if (!m_channel) return;
    CancelPause();
    m_channel->seek(static_cast<std::int64_t>(seconds) * talmo::audio::kOutputRate);
    m_channel->setVolume(m_nVolume / 100.0f);
    m_channel->play(false);
}

std::int64_t CAudioEngine::GetPlayedFrames() {
    return m_channel ? m_channel->position() : -1;
}

// ---- Equaliser.

void CAudioEngine::ApplyEQ(unsigned topFrequency) {
    const OPTION_INFO& o = m_host.Options();
    const double r = topFrequency / 80.0;
    const double octaves = r > 1 ? std::log2(r) / 9 : 1.0 / 9;
    for (int i = 0; i < talmo::audio::kEqBands; ++i) {
        talmo::audio::EqBand& b = m_eqBands[i];
        b.centreHz = static_cast<float>(80 * std::pow(r, i / 9.0));
        b.octaves = static_cast<float>(octaves);
        b.gainDb = static_cast<float>(12 - o.m_nEQ[i]);
        if (m_channel) m_channel->setBand(i, b);
    }
}

void CAudioEngine::SetEQBand(int band) {
    if (band < 0 || band >= talmo::audio::kEqBands) return;
    m_eqBands[band].gainDb = static_cast<float>(12 - m_host.Options().m_nEQ[band]);
    if (m_channel) m_channel->setBand(band, m_eqBands[band]);
}

// ---- Ticker.

int CAudioEngine::StartTicker(int periodMs) {
    if (!m_ticker) return 0;
    if (m_uTickerID == 0) {
        m_ticker->start(periodMs);
        m_uTickerID = 1;
    }
    return 1;
}

int CAudioEngine::StopTicker() {
    if (m_ticker) m_ticker->stop();
    m_uTickerID = 0;
    return 1;
}

void CAudioEngine::OnTicker() {
    if (m_uTickerID == 0 || m_host.Options().m_bClosing == 1 || !m_channel) return;
    const std::int64_t position = m_channel->position() * talmo::audio::kOutputFrameBytes;
    const std::uint32_t level = m_channel->level();
    m_nLevelLeft = static_cast<int>(level & 0xFFFF);
    m_nLevelRight = static_cast<int>(level >> 16);
    if (m_nLevelLeft > 128) m_nLevelLeft = 0;
    if (m_nLevelRight > 128) m_nLevelRight = 0;
    if (m_nLengthBytes == 0) return;
    m_nElapsed = m_nLengthSeconds * position / m_nLengthBytes;
    if (m_channel->state() == Channel::paused || m_nElapsed != m_nLastShown) {
        m_host.ShowPosition(m_nElapsed);
        m_nLastShown = m_nElapsed;
    }
}

// ---- File and CD queries.

int CAudioEngine::GetFileTypeTimeTag(const std::u16string& path, SONG_FILE_INFO* info) {
    if (!info) return 0;
    std::u16string extension;
    const std::size_t dot = path.rfind(u'.');
    if (dot != std::u16string::npos) extension = path.substr(dot + 1);
    for (char16_t& c : extension)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (extension == u"m3u" || extension == u"m3u8" || extension == u"nbx" || extension == u"pls")
        return 0;

    std::unique_ptr<talmo::audio::Source> stream;
    std::uint32_t type = 0;
    std::int64_t fileBytes = 0;
    OpenResult result;
    // A file's headers say all this; nothing is decoded.
    talmo::audio::StreamHeader header;
    bool known = false;
    if (Decoder::probePath(path, header, result)) {
        known = true;
        type = header.channelType;
        fileBytes = header.fileBytes;
    } else if (!path.empty() &&
               m_host.DriveSourceType(static_cast<char16_t>(
                   path[0] >= u'A' && path[0] <= u'Z' ? path[0] + 32 : path[0])) == 3) {
        // "X:\TrackNN.cda" on a CD-ROM drive names track NN; no file is read.
        const int track = trailingTrack(path);
        const int drive = GetCDDriveIndex(path[0]);
        if (const CCDDriveInfo* record = GetCDDrive(drive)) {
            stream = talmo::cdrip::openTrack(record->m_chLetter, track);
            if (stream) {
                info->track = track;
                type = talmo::audio::kChannelCd;
                fileBytes = stream->lengthFrames() * 4;
            }
        }
    }
    if (!known && !stream) {
        // A file that is not there is no WMA file either (its reader would print the failure).
        if (!fileExists(path)) return 0;
        if (ReadWmaFileInfo(path, info)) {
            if (info->title.empty()) info->title = fileTitle(path);
            return 1;
        }
        return 0;
    }
    const talmo::audio::PcmFormat format = known ? header.format : stream->format();
    const std::int64_t frames = known ? header.lengthFrames : stream->lengthFrames();
    const std::int64_t seconds = frames > 0 && format.sampleRate ? frames / format.sampleRate : 0;
    if (seconds) {
        info->length = static_cast<int>(seconds);
        info->bitRate = static_cast<int>(fileBytes / (125 * seconds));
    }
    info->channels = format.channels;
    info->sampleRate = static_cast<int>(format.sampleRate * 0.001);
    info->mediaType = MediaTypeOfChannel(type);
    if (type >= talmo::audio::kChannelMpeg1 && type <= talmo::audio::kChannelMpeg3) {
        CMp3TagRecord record;
        if (record.ReadFileTags(path)) {
            if (!record.GetTitle().empty()) info->title = record.GetTitle();
            info->artist = record.GetArtist();
            info->album = record.GetAlbum();
            info->genre = record.GetGenre();
            info->year = numberOf(record.GetYear());
        }
    } else if (type == talmo::audio::kChannelWma) {
        const std::u16string text = ReadWmaTagText(path.c_str());
        const char16_t* list = text.empty() ? nullptr : text.c_str();
        info->title = m_host.TagValue(list, u"Title : ");
        info->artist = m_host.TagValue(list, u"Author : ");
        info->album = m_host.TagValue(list, u"WM/AlbumTitle : ");
        info->genre = m_host.TagValue(list, u"WM/Genre : ");
        const std::u16string year = m_host.TagValue(list, u"WM/Year : ");
        if (!year.empty()) info->year = numberOf(year);
    }
    if (info->title.empty()) info->title = fileTitle(path);
    return 1;
}

int CAudioEngine::GetCDTrackInfo(int drive, int track, SONG_FILE_INFO* info) {
    const CCDDriveInfo* record = GetCDDrive(drive);
    if (!record || !info) return 0;
    std::unique_ptr<talmo::audio::Source> stream =
        talmo::cdrip::openTrack(record->m_chLetter, track);
    if (!stream) return 0;
    info->track = track;
    const std::int64_t seconds = stream->lengthFrames() / 44100;
    if (seconds) {
        info->length = static_cast<int>(seconds);
        info->bitRate = static_cast<int>(stream->lengthFrames() * 4 / (125 * seconds));
    }
    info->channels = 2;
    info->sampleRate = 44;
    info->mediaType = 8;
    if (info->title.empty()) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "Track%02d", track);
        info->title = talmo::toUtf16(buffer);
    }
    return 1;
}

// ---- CD drives.

void CAudioEngine::EnumerateCDDrives() {
    m_mapCDDrives.clear();
    const std::vector<char16_t> letters = talmo::cdrip::cdromLetters();
    for (std::size_t i = 0; i < letters.size(); ++i) {
        auto record = std::make_unique<CCDDriveInfo>();
        record->m_nDrive = static_cast<int>(i);
        record->m_chLetter = upper(letters[i]);
        record->m_strDescription = talmo::cdrip::driveDescription(letters[i]);
        record->m_nDiscKind = 1;
        m_mapCDDrives.emplace(record->m_chLetter, std::move(record));
    }
}

void CAudioEngine::FreeCDDrives() {
    m_mapCDDrives.clear();
}

std::u16string CAudioEngine::GetCDDriveText(char16_t letter) {
    const CCDDriveInfo* record = GetCDDriveByLetter(letter);
    return record ? record->m_strDescription : std::u16string();
}

int CAudioEngine::GetCDDriveIndex(char16_t letter) {
    auto it = m_mapCDDrives.find(upper(letter));
    return it == m_mapCDDrives.end() ? -1 : it->second->m_nDrive;
}

CCDDriveInfo* CAudioEngine::GetCDDrive(int drive) {
    if (drive < 0) return nullptr;
    for (auto& [letter, record] : m_mapCDDrives)
        if (record->m_nDrive == drive) return record.get();
    return nullptr;
}

CCDDriveInfo* CAudioEngine::GetCDDriveByLetter(char16_t letter) {
    return GetCDDrive(GetCDDriveIndex(letter));
}

int CAudioEngine::IsCDReady(char16_t letter) {
    const CCDDriveInfo* record = GetCDDriveByLetter(letter);
    return record && talmo::cdrip::isReady(record->m_chLetter) ? 1 : 0;
}

int CAudioEngine::IsCDDoorLocked(char16_t) {
    // The lock state is not known on this platform.
    return 0;
}

BOOL CAudioEngine::IsAudioCDPresent(char16_t letter) {
    // The letter is compared as given: a lower-case letter names no drive here.
    auto it = m_mapCDDrives.find(letter);
    if (it == m_mapCDDrives.end()) return FALSE;
    const std::optional<talmo::cdrip::Toc> toc = talmo::cdrip::readToc(letter);
    if (!toc) return FALSE;
    const bool dataOnly = toc->tracks.size() == 1 && !toc->tracks[0].audio;
    return !toc->tracks.empty() && !dataOnly && !toc->audioTracks().empty() ? TRUE : FALSE;
}

void CAudioEngine::OpenCDDoor(int drive) {
    if (const CCDDriveInfo* record = GetCDDrive(drive)) talmo::cdrip::openDoor(record->m_chLetter);
}

void CAudioEngine::ReleaseCD(int) {
    // Drives are opened per query and never held.
}

void CAudioEngine::GetCDTrackList(int drive, std::vector<int>& tracks, std::vector<int>& seconds) {
    const CCDDriveInfo* record = GetCDDrive(drive);
    if (!record) return;
    const std::optional<talmo::cdrip::Toc> toc = talmo::cdrip::readToc(record->m_chLetter);
    if (!toc) return;
    for (const talmo::cdrip::Track& t : toc->tracks) {
        if (!t.audio) continue;
        tracks.push_back(t.number);
        seconds.push_back(static_cast<int>(static_cast<std::int64_t>(t.sectors) *
                                           talmo::cdrip::kBytesPerSector / kCdBytesPerSecond));
    }
}

void CAudioEngine::AnnounceInsertedCDs() {
    for (auto& [letter, record] : m_mapCDDrives) {
        if (IsCDReady(record->m_chLetter) != 1) continue;
        record->m_bDiscReady = 1;
        if (IsAudioCDPresent(record->m_chLetter)) {
            record->m_nDiscKind = 2;
            if (SUCCEEDED(m_host.CDArrived(record->m_chLetter)) &&
                m_host.Options().m_bEnableCDDB == 1)
                StartCDDBSearch(std::u16string(1, record->m_chLetter));
        } else {
            record->m_nDiscKind = 1;
        }
    }
}

void CAudioEngine::StartCDDBSearch(const std::u16string& letter) {
    if (m_pCddbClient && !letter.empty()) m_pCddbClient->StartLookup(letter[0]);
}

void CAudioEngine::ShowDiscInfo(const std::u16string& letter, int track) {
    if (letter.empty() || track <= 0 || !m_pCddbClient) return;
    CCDDriveInfo* record = GetCDDriveByLetter(letter[0]);
    if (!record) return;
    m_pCddbClient->ShowDiscInfoSheet(record, track);
}

void CAudioEngine::ReleaseCDs() {
    for (auto& [letter, record] : m_mapCDDrives) {
        if (IsAudioCDPresent(record->m_chLetter)) {
            record->m_bDiscReady = 0;
            m_host.CDRemoved(record->m_chLetter);
        }
    }
    for (auto& [letter, record] : m_mapCDDrives)
        m_host.RemoveDriveSongs(record->m_chLetter);
}
