// Where a ripped track goes and at what bit rate: the encoder's rate table and the album folder
// under the encoding folder. Plain functions so that the window and its tests share them.
#pragma once

#include <cstdint>
#include <string>

// The encoder bit rate in kbit/s for the option's index (0 to 6: 48, 64, 96, 128, 160, 192,
// 320). Any other index, as a sheet that stored no selection leaves it, gives 128.
int RipBitrateForOption(int option);

// The folder of a track's file: the encoding folder joined with the album made into one folder
// name. The album comes from CD-TEXT or the CD database, so it is cut to a name the player's file
// system takes; "." and ".." and names of nothing but dots or blanks give `unknownAlbum`. Empty
// when no name directly under the encoding folder can be made (the track is then not ripped).
std::u16string MakeRipFolder(const std::u16string& encodingPath, const std::u16string& album,
                             const std::u16string& unknownAlbum);

// 0 when the folder is there (made along its path when it is not) and a new file can be made in
// it; else the error that stopped it. A file is made and removed to find out: the owner, the mode,
// a read-only or full disk and a file in the way all show in that alone.
std::uint32_t RipFolderError(const std::u16string& folder);
