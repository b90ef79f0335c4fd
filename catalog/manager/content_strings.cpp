// The content manager's string table.
#include "content_strings.h"

namespace talmo::catalog {

namespace {

// The server's string table in English and Korean; other languages read the English texts.
struct TableString {
    // The lookup key. contentManagerString returns the first row that matches, so an id entered
    // twice would leave the second row unreachable.
    UINT id;
    // Returned when the caller passes korean as false, which covers every language but Korean. It
    // has to point at a real text, because a std::u16string is built from it without a null test.
    const char16_t* english;
    // Returned when korean is true. The lookup does not fall back to the English text, so a new
    // row needs both.
    const char16_t* korean;
};
// Shared by ids 512, 513, 534 and 535, so an edit here changes all four. crawlDataCD reports 534
// when there is no walker and 535 when the crawl does not start; the ids tell the two cases apart,
// the wording does not.
constexpr const char16_t* kComputerSearch =
    u"I had a problem while searching for your computer's music. See Help, 'Error Messages': 19,2.";
// The Korean side of the same four rows; keep it in step with the English one, including the help
// reference 19,2.
constexpr const char16_t* kComputerSearchKo =
    u"컴퓨터의 음악을 찾는 중에 문제가 생겼습니다. 도움말의 '오류 메시지' 19,2를 보십시오.";
// Shared by ids 516 and 517, and differs from the computer text only in naming the portable.
constexpr const char16_t* kPortableSearch =
    u"I had a problem while searching for your portable's music. See Help, 'Error Messages': 19,2.";
constexpr const char16_t* kPortableSearchKo =
    u"플레이어의 음악을 찾는 중에 문제가 생겼습니다. 도움말의 '오류 메시지' 19,2를 보십시오.";
// The rows run from 512 to 538 without a gap, but the lookup compares ids and does not index, so
// order and gaps are free. Callers pass the numbers as literals: submitDiscInfo reports 522 and
// runDeletions 532, so renumbering a row means changing them too. Long texts are adjacent literals
// that the compiler joins as they stand, so each piece must carry its own space at the break, as
// in "at this time. " followed by "Try again later."
constexpr TableString kStrings[] = {
    {512, kComputerSearch, kComputerSearchKo},
    {513, kComputerSearch, kComputerSearchKo},
    {514,
     u"Some of your computer's media files may have been skipped. See Help, 'Error Messages': 19.",
     u"컴퓨터의 일부 미디어 파일을 건너뛰었을 수 있습니다. 도움말의 '오류 메시지' 19를 보십시오."},
    {515,
     u"Some of your portable's media files may have been skipped. See Help, 'Error Messages': 19.",
     u"플레이어의 일부 미디어 파일을 건너뛰었을 수 있습니다. 도움말의 '오류 메시지' 19를 "
     u"보십시오."},
    {516, kPortableSearch, kPortableSearchKo},
    {517, kPortableSearch, kPortableSearchKo},
    {518, u"I couldn't find that file. See Help, 'Error Messages': 1,2.",
     u"파일을 찾을 수 없습니다. 도움말의 '오류 메시지' 1,2를 보십시오."},
    {519, u"I couldn't add that file. Try again.",
     u"파일을 추가할 수 없습니다. 다시 시도하십시오."},
    {520, u"I couldn't delete that. Try again.", u"삭제할 수 없습니다. 다시 시도하십시오."},
    {521,
     u"I couldn't connect to your music locker. The service may not be available at this time. "
     u"Try again later.",
     u"음악 보관함 서비스에 연결할 수 없습니다. 지금은 서비스를 사용할 수 없을 수 있습니다. 나중에 "
     u"다시 시도하십시오."},
    {522, u"Make sure an audio CD is in your drive and not in use, then try again.",
     u"드라이브에 오디오 CD가 있고 사용 중이 아닌지 확인한 다음 다시 시도하십시오."},
    {523, u"Re-enter the e-mail address and password in the music locker options, then try again.",
     u"음악 보관함 옵션에서 전자 메일 주소와 암호를 다시 입력한 다음 다시 시도하십시오."},
    {524,
     u"Check that the e-mail address and password in the music locker options are correct, then "
     u"try again.",
     u"음악 보관함 옵션의 전자 메일 주소와 암호가 올바른지 확인한 다음 다시 시도하십시오."},
    {525, u"Please check your internet connection and try again.",
     u"인터넷 연결을 확인한 다음 다시 시도하십시오."},
    {526, u"The music locker server is not available. Try again later.",
     u"음악 보관함 서버를 사용할 수 없습니다. 나중에 다시 시도하십시오."},
    {527, u"CDDB information not available for this CD.",
     u"이 CD의 CDDB 정보를 사용할 수 없습니다."},
    {528, u"I couldn't show the CDDB information. Try again.",
     u"CDDB 정보를 표시할 수 없습니다. 다시 시도하십시오."},
    {529, u"I couldn't send your information to the CDDB server. Try again.",
     u"CDDB 서버에 정보를 보낼 수 없습니다. 다시 시도하십시오."},
    {530, u"I could not connect to the CDDB database. Try again later.",
     u"CDDB 데이터베이스에 연결할 수 없습니다. 나중에 다시 시도하십시오."},
    {531, u"A server I need is not available. Try again later.",
     u"필요한 서버를 사용할 수 없습니다. 나중에 다시 시도하십시오."},
    {532, u"One or more of the selected media files are read-only and can't be deleted.",
     u"선택한 미디어 파일 중 하나 이상이 읽기 전용이어서 삭제할 수 없습니다."},
    {533, u"I couldn't remove the playlist from the portable.",
     u"플레이어에서 재생 목록을 제거할 수 없습니다."},
    {534, kComputerSearch, kComputerSearchKo},
    {535, kComputerSearch, kComputerSearchKo},
    {536,
     u"I couldn't delete that from your portable: its database could not be saved (was it "
     u"unplugged?), so what you deleted stays on the portable and is listed again when it is "
     u"next connected. Check that the portable is connected, then try again.",
     u"플레이어에서 삭제할 수 없습니다. 플레이어의 데이터베이스를 저장할 수 없어서(연결이 "
     u"끊어졌습니까?) 삭제한 항목이 플레이어에 그대로 남아 있으며 다음에 연결할 때 다시 "
     u"표시됩니다. 플레이어가 연결되어 있는지 확인한 다음 다시 시도하십시오."},
    {537,
     u"I couldn't delete that from your portable: its disk must be checked first (a save was cut "
     u"short and left it damaged), so what you deleted stays on the portable and nothing more is "
     u"written to it. Unplug the portable, repair its disk (fsck.fat -a on its device, or the "
     u"repair of your disk utility), connect it again, then try again.",
     u"플레이어에서 삭제할 수 없습니다. 저장이 중간에 끊겨 디스크가 손상되었으므로 먼저 "
     u"디스크를 검사해야 합니다. 삭제한 항목은 플레이어에 그대로 남아 있으며 더 이상 아무것도 "
     u"쓰지 않습니다. 플레이어를 분리하고 디스크를 복구한 다음(장치에서 fsck.fat -a 또는 디스크 "
     u"유틸리티의 복구) 다시 연결하고 다시 시도하십시오."},
    {538,
     u"Not all of what you deleted could be deleted from your portable: the songs whose files are "
     u"gone from it are gone, with their records; those whose files its disk would not let go "
     u"stay on the portable and are listed again when it is next connected (the portable answered "
     u"an error). Check that the portable is connected, then delete again what stays.",
     u"삭제한 항목을 모두 플레이어에서 삭제하지는 못했습니다. 파일이 없어진 노래는 기록과 함께 "
     u"삭제되었으며, 디스크가 파일을 놓아주지 않은 노래는 플레이어에 남아 있고 다음에 연결할 "
     u"때 다시 표시됩니다(플레이어가 오류로 응답했습니다). 플레이어가 연결되어 있는지 확인한 "
     u"다음 남은 항목을 다시 삭제하십시오."},
};

}  // namespace

// Returns a string of the caller's own, so nothing points into the table. For example, 527 with
// korean true gives the Korean CDDB text, while 600 gives "Unknown Error" whatever the flag.
std::u16string contentManagerString(UINT id, bool korean) {
    // A linear scan is enough for 27 rows.
    for (const TableString& s : kStrings)
        if (s.id == id) {
            std::u16string text = korean ? s.korean : s.english;
            // The limit counts UTF-16 units, not bytes: a text of 1024 passes whole, one of 1025
            // loses its last unit. No row comes near it now, so this only matters for longer texts
            // added later.
            if (text.size() > 1024) text.resize(1024);
            return text;
        }
    // The fallback is English for Korean callers too, and it is never empty, so a message always
    // has something to show.
    return u"Unknown Error";
}

}  // namespace talmo::catalog
