// The request flows behind LyricStore's exports: search, preview, marking with a given artist
// and title, marking from the file itself and the unattended automatic fetch. Each flow works on
// a copy of the player table taken at its start, so that the player window's line look-ups never
// wait for the network. Narrow text is the ANSI code page; paths are UTF-8 Windows-form paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player_table.h"

namespace talmo::lyrics {

// Result codes of the flows.
inline constexpr int kFlowOk = 0;
inline constexpr int kFlowWriteOpen = 1;
inline constexpr int kFlowUnreadable = 2;
inline constexpr int kFlowNotMusic = 3;
inline constexpr int kFlowNothing = 7;
inline constexpr int kFlowVbr = 9;
inline constexpr int kFlowNotOne = 12;
inline constexpr int kFlowMissing = 13;
inline constexpr int kFlowFailed = 15;
inline constexpr int kFlowNoLines = -5;

// One candidate of "find_sdk_lyrics.asp".
struct Candidate {
    std::string artist;
    std::string title;
    int score = 0;
    int seconds = 0;  // the length written in the title, 0 when none
};
// The count part (up to the first "@#") and the candidates.
std::vector<Candidate> parseCandidates(const std::string& payload, std::string& countPart);
int candidateSeconds(const std::string& title);
// Ordered by closeness to `durationSeconds` (then score), or by score alone when it is 0.
void orderCandidates(std::vector<Candidate>& candidates, int durationSeconds);

// A query value: "*****" when empty, every "&" as "%26".
std::string queryValue(std::string value);
std::u16string queryValue(std::u16string value);

struct FlowContext {
    PlayerTable players;  // the table at the flow's start, its current player selected
    bool loaded = false;  // a table with players
};

// Search: the payload into `out` (ANSI or UTF-16 by the call). `replyLimit` in bytes.
int searchNarrow(const std::string& artist, const std::string& title, std::size_t replyLimit,
                 std::string& out);
int searchWide(const std::u16string& artist, const std::u16string& title, std::size_t replyLimit,
               std::u16string& out);

// Preview: the wrapped display text into `view`.
int previewNarrow(const FlowContext& ctx, const std::string& artist, const std::string& title,
                  std::size_t replyLimit, std::string& view);
int previewWide(const FlowContext& ctx, const std::u16string& artist, const std::u16string& title,
                std::size_t replyLimit, std::u16string& view);

// Marking with a given artist and title; `outputFolder` (narrow, may be empty) receives a copy.
int markNarrow(const FlowContext& ctx, const std::string& artist, const std::string& title,
               const std::string& path, std::size_t replyLimit, const std::string& outputFolder,
               std::string& view);
int markWide(const FlowContext& ctx, const std::u16string& artist, const std::u16string& title,
             const std::u16string& path, std::size_t replyLimit, std::u16string& view);

// Marking from the file's own tags and name.
int markFromFile(const FlowContext& ctx, const std::string& path, std::size_t replyLimit,
                 const std::string& outputFolder, std::string& view);

// The automatic fetches; `candidateText` receives the candidate list's count part.
int autoNarrow(const FlowContext& ctx, const std::string& artist, const std::string& title,
               const std::string& path, std::size_t replyLimit, std::string& candidateText);
int autoWide(const FlowContext& ctx, const std::u16string& artist, const std::u16string& title,
             const std::u16string& path, std::u16string& candidateText);

}  // namespace talmo::lyrics
