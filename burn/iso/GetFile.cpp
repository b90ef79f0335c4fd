// Looking an entry up by its path in the image manager's tree.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "ManagerImpl.h"

namespace talmo::iso {

using Manager = ISO9660_FilesystemManager;

// A relative path starts at the current directory. The restore object brings the manager back
// there on return and on an error alike. A null path is treated as empty.
I_File* Manager::GetFile(const char* cpath) {
    Impl::Restore restore(*this);
    std::string path(cpath ? cpath : ""), dir, base;
    Impl::Split(path, dir, base);
    if (Impl::IsAbsolute(path)) ResetToRoot();
    for (const std::string& comp : Impl::Components(dir)) {
        // The cast of a null result is null too, so a missing folder ends in E_NoSuchPath here.
        Directory* sub = dynamic_cast<Directory*>(cwd->GetDirectory(comp.c_str()));
        if (!sub)
            Raise<E_NoSuchPath>("ISO9660_FilesystemManager::GetFile", "GetFile.cpp", 53,
                                path + "(" + comp + ")");
        EnterDirectory(sub);
    }
    I_File* f = cwd->GetFile(base.c_str());
    if (!f)
        Raise<E_NoSuchPath>("ISO9660_FilesystemManager::GetFile", "GetFile.cpp", 66,
                            path + "(" + base + ")");
    return f;
}

}  // namespace talmo::iso
