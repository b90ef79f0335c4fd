// The image manager's path walks, shared by the units that add, create, change to and look up
// entries by path.
#pragma once

#include <algorithm>
#include <cstring>
#include <sstream>

#include "Builder.h"

namespace talmo::iso {

// Holds no state of its own; everything works on the manager passed in. The adding operations
// share one order: remember the current directory, split the path, check the names, walk to the
// folder, then create the entry in the manager's cwd. The templates serve narrow and UTF-16 paths
// with the same code.
struct ISO9660_FilesystemManager::Impl {
    using Manager = ISO9660_FilesystemManager;
    // Where an operation raises its errors.
    struct Site {
        const char* method;
        const char* unit;
        // Both numbers are handed to Raise as its line argument: this one for a missing folder,
        // the next one for a bad name or a duplicate.
        int noSuchPath;
        int invalidPath;
    };

    // Each operation keeps the directory to return to (with the registries' positions) for
    // itself, whatever happens inside it.
    class Restore {
      public:
        // Just the pointer is kept, so the directory must still exist when the operation ends.
        explicit Restore(Manager& m) : m_(m), dir_(m.cwd) {}
        // Runs when an error unwinds the operation as well, so a failed call does not leave the
        // manager in another folder.
        ~Restore() { MoveTo(m_, dir_); }

      private:
        Manager& m_;
        Directory* dir_;
    };

    // Assigning cwd directly would leave the registries behind, so the way is walked again from
    // the root. For the folder B in /A the chain is collected as B, A and entered in reverse as A,
    // B. A null d ends at the root.
    static void MoveTo(Manager& m, Directory* d) {
        std::vector<Directory*> chain;
        for (Directory* p = d; p && p != m.root; p = p->GetParent())
            chain.push_back(p);
        m.ResetToRoot();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            m.EnterDirectory(*it);
    }

    template <class C>
    using Str = std::basic_string<C>;

    template <class C>
    static Str<C> Cut(Str<C> s) {
        // Names that differ only after their first 511 units become the same name.
        if (s.size() > 511) s.resize(511);
        return s;
    }

    template <class C>
    static bool IsAbsolute(const Str<C>& p) {
        // The empty test has to come first, since p[0] is read next.
        return !p.empty() && IsPathSeparator(p[0]);
    }

    template <class C>
    static std::vector<Str<C>> Components(const Str<C>& p) {
        std::vector<Str<C>> out;
        Str<C> cur;
        for (C c : p) {
            // A component is stored only if it has characters, so leading, doubled and trailing
            // separators vanish: "/a//b/" gives "a" and "b".
            if (IsPathSeparator(c)) {
                if (!cur.empty()) out.push_back(Cut(cur));
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!cur.empty()) out.push_back(Cut(cur));
        return out;
    }

    // Directory part (without its trailing separator) and base name of a path.
    template <class C>
    static void Split(const Str<C>& p, Str<C>& dir, Str<C>& base) {
        std::size_t last = Str<C>::npos;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (IsPathSeparator(p[i])) last = i;
        // Without a separator the whole path is the base name, and the empty directory part means
        // no walk.
        if (last == Str<C>::npos) {
            dir.clear();
            base = Cut(p);
            return;
        }
        // The directory part is not cut: a cut would put the entry in another folder.
        dir = p.substr(0, last == 0 ? 1 : last);
        // "/a/b.txt" splits into "/a" and "b.txt". For "/b.txt" the directory part keeps the
        // single separator, and "a/" leaves an empty base, which CheckBase refuses.
        base = Cut(p.substr(last + 1));
    }

    // Lets the templates build error texts without knowing which character type they were given.
    static std::string Narrow(const std::string& s) { return s; }
    static std::string Narrow(const std::u16string& s) { return NarrowFromWide(s); }

    template <class C>
    static bool IsDots(const Str<C>& name) {
        return (name.size() == 1 && name[0] == C('.')) ||
               (name.size() == 2 && name[0] == C('.') && name[1] == C('.'));
    }

    // "." and ".." are refused: extractors would resolve them.
    template <class C>
    static void CheckName(const Site& site, const Str<C>& path, const Str<C>& name) {
        if (IsDots(name))
            Raise<E_InvalidPath>(site.method, site.unit, site.invalidPath,
                                 Narrow(path) + "(" + Narrow(name) + ") is not a valid name");
    }

    template <class C>
    static void CheckBase(const Site& site, const Str<C>& path, const Str<C>& base) {
        // The base is empty for an empty path and for one that ends in a separator.
        if (base.empty())
            Raise<E_InvalidPath>(site.method, site.unit, site.invalidPath,
                                 Narrow(path) + " doesn't contain a filename at the end.");
        CheckName(site, path, base);
    }

    template <class C>
    static void CheckFree(Manager& m, const Site& site, const Str<C>& path, const Str<C>& base) {
        // Looks in the current directory, so the walk to the target folder has to be done before
        // this call.
        if (m.cwd->GetFile(base.c_str()))
            Raise<E_DuplicateObject>(site.method, site.unit, site.invalidPath,
                                     Narrow(path) + "(" + Narrow(base) + ") already exists");
    }

    // Walks existing directories only.
    template <class C>
    static void WalkExisting(Manager& m, const Site& site, const Str<C>& path, const Str<C>& dir) {
        // path decides where the walk starts and is quoted in errors, while dir supplies the
        // steps. The manager is left in the last folder reached; the caller's Restore object takes
        // it back.
        if (IsAbsolute(path)) m.ResetToRoot();
        for (const Str<C>& comp : Components(dir)) {
            CheckName(site, path, comp);
            Directory* sub = dynamic_cast<Directory*>(m.cwd->GetDirectory(comp.c_str()));
            if (!sub)
                Raise<E_NoSuchPath>(site.method, site.unit, site.noSuchPath,
                                    Narrow(path) + "(" + Narrow(comp) + ")");
            m.EnterDirectory(sub);
        }
    }

    static std::vector<std::string> IsoComponents(const char* isoPath) {
        return Components(std::string(isoPath ? isoPath : ""));
    }
    static std::string IsoBase(const char* isoPath) {
        std::string dir, base;
        Split(std::string(isoPath ? isoPath : ""), dir, base);
        return base;
    }

    template <class C>
    static Directory* MakeDir(Manager& m, const Site& site, const Str<C>& path, const Str<C>& name,
                              const SystemTime* date, const std::string& isoSource) {
        // Checked before anything is allocated, so a duplicate leaves the tree and the registries
        // as they were.
        CheckFree(m, site, path, name);
        auto* d = new Directory(name.c_str(), date, isoSource.c_str());
        d->Set_FS_Flags(m.session_flags);
        // The folder joins the tree and is reported to both registries while the manager still
        // stands in its parent. AddPathChdir enters it only afterwards.
        m.cwd->AddFile(d);
        m.iso_structs.new_subdir(d);
        m.joliet_structs.new_subdir(d);
        return d;
    }

    // Enters every directory of the path, creating those that are missing.
    template <class C>
    static Directory* AddPathChdir(Manager& m, const Site& site, const Str<C>& whole,
                                   const Str<C>& path, const SystemTime* date,
                                   const char* isoPath) {
        // Stays null when every folder already existed. A new folder is empty, so once one is
        // missing all below it are created too, and a non-null result is the last folder of the
        // path.
        Directory* result = nullptr;
        auto iso = IsoComponents(isoPath);
        if (IsAbsolute(path)) m.ResetToRoot();
        std::size_t k = 0;
        for (const Str<C>& comp : Components(path)) {
            CheckName(site, whole, comp);
            // ISO names are paired with folders by position, and k also advances past folders that
            // exist. With the path a/b/c and the ISO path X/Y, a gets X, b gets Y and c gets an
            // empty name.
            std::string source = k < iso.size() ? iso[k] : std::string();
            ++k;
            Directory* sub = dynamic_cast<Directory*>(m.cwd->GetDirectory(comp.c_str()));
            if (!sub) {
                sub = MakeDir(m, site, whole, comp, date, source);
                result = sub;
            }
            m.EnterDirectory(sub);
        }
        return result;
    }

    template <class C>
    static void CheckPathNames(const Site& site, const Str<C>& whole, const Str<C>& path) {
        // Reads the path without touching the tree, so it can run before any folder is created.
        for (const Str<C>& comp : Components(path))
            CheckName(site, whole, comp);
    }

    // Handed on as a pointer, where null makes MakeFile create a plain file.
    struct XA {
        u16 attributes;
        u8 fileNumber;
        u16 group, user;
    };

    template <class C>
    static I_File* MakeFile(Manager& m, const Site& site, const Str<C>& path, const Str<C>& base,
                            u32 size, u32 location, u16 aux, const SystemTime* date,
                            const std::string& isoSource, const XA* xa) {
        CheckFree(m, site, path, base);
        I_File* f;
        if (xa)
            f = new XA_File(base.c_str(), size, location, aux, date, isoSource.c_str(),
                            xa->attributes, xa->fileNumber, xa->group, xa->user);
        else
            f = new PlainFile(base.c_str(), size, location, aux, date, isoSource.c_str());
        // The session's flags at this moment are copied to the entry; a format's IncludesFile
        // later tests such flags to decide whether its tree lists the file.
        f->Set_FS_Flags(m.session_flags);
        m.cwd->AddFile(f);
        m.NoteExtent(location, size, aux);
        return f;
    }

    // add_file: every directory must exist.
    template <class C>
    static I_File* AddFile(Manager& m, const Site& site, const C* cpath, u32 size, u32 location,
                           u16 aux, const SystemTime* date, const std::string& isoSource,
                           const XA* xa) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        Str<C> dir, base;
        Split(path, dir, base);
        // All names are checked before the walk, so a bad name is reported ahead of a missing
        // folder.
        CheckPathNames(site, path, dir);
        CheckBase(site, path, base);
        WalkExisting(m, site, path, dir);
        return MakeFile(m, site, path, base, size, location, aux, date, isoSource, xa);
    }

    // add_path: missing directories are created.
    template <class C>
    static I_File* AddPath(Manager& m, const Site& site, const C* cpath, u32 size, u32 location,
                           u16 aux, const SystemTime* date, const char* isoPath,
                           const std::string& isoSource, const XA* xa) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        Str<C> dir, base;
        Split(path, dir, base);
        // Checked before the walk: a refused path adds nothing.
        CheckPathNames(site, path, dir);
        CheckBase(site, path, base);
        // A duplicate file name can be met only in a folder that existed before, because a new one
        // is empty. MakeFile's duplicate error therefore leaves no new folders behind either.
        AddPathChdir(m, site, path, dir, date, isoPath);
        return MakeFile(m, site, path, base, size, location, aux, date, isoSource, xa);
    }

    template <class C>
    static Directory* CreateDir(Manager& m, const Site& site, const C* cpath,
                                const SystemTime* date, const std::string& isoSource) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        Str<C> dir, base;
        Split(path, dir, base);
        CheckPathNames(site, path, dir);
        CheckBase(site, path, base);
        // Only the last component is created here; a missing parent raises E_NoSuchPath, unlike in
        // AddDirs.
        WalkExisting(m, site, path, dir);
        return MakeDir(m, site, path, base, date, isoSource);
    }

    template <class C>
    static Directory* AddDirs(Manager& m, const Site& site, const C* cpath, const SystemTime* date,
                              const char* isoPath) {
        Restore restore(m);
        Str<C> path = cpath ? Str<C>(cpath) : Str<C>();
        // The whole path consists of folders, so a trailing separator is allowed. An empty path
        // creates nothing and returns null.
        CheckPathNames(site, path, path);
        return AddPathChdir(m, site, path, path, date, isoPath);
    }
};

}  // namespace talmo::iso
