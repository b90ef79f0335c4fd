// ThemeKit: the skin package server. The main program opens a skin archive, sets a destination,
// unpacks, closes, reads the skin and deletes the unpacked folder again.
#include "theme_kit.h"
#include "skin_package.h"

namespace talmo::skins {

namespace {

// The GUIDs stand here as text and must stay equal to CLSID_ThemeKitObject and LIBID_ThemeKit in
// theme_kit.h; the versioned name must also match progId below. A change in one place alone would
// register a class that clients cannot create by its CLSID.
constexpr std::u16string_view kClassScript =
    uR"(HKCR
{
    ThemeKit.ThemeKitObject.1 = s 'ThemeKitObject Class'
    {
        CLSID = s '{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}'
    }
    ThemeKit.ThemeKitObject = s 'ThemeKitObject Class'
    {
        CLSID = s '{AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937}'
        CurVer = s 'ThemeKit.ThemeKitObject.1'
    }
    NoRemove CLSID
    {
        ForceRemove {AC2557F0-1C4B-4BD4-8EFA-E3DDF4AD1937} = s 'ThemeKitObject Class'
        {
            ProgID = s 'ThemeKit.ThemeKitObject.1'
            VersionIndependentProgID = s 'ThemeKit.ThemeKitObject'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{53E1FD78-313D-42F9-8550-838DF9EF876A}'
        }
    }
})";

}  // namespace

// One object holds one package, and its state carries over from call to call: the archive from
// Open and the folder from DecompressPath are what Decompress works with.
class CThemeKitObject : public com::ObjectRoot<CThemeKitObject>,
                        public com::CoClass<CThemeKitObject, CLSID_ThemeKitObject>,
                        public com::DispatchImpl<IThemeKitObject>,
                        public com::SupportErrorInfoImpl<IThemeKitObject> {
  public:
    using Interfaces =
        com::Interfaces<IThemeKitObject, com::As<IDispatch, IThemeKitObject>, ISupportErrorInfo>;
    static constexpr const char16_t* progId = u"ThemeKit.ThemeKitObject.1";
    static constexpr std::u16string_view registryScript = kClassScript;

    HRESULT Open(BSTR szPathName) override {
        return run([&] { return package_.open(com::inText(szPathName)); });
    }
    // Only records the folder. Nothing is written until Decompress, so this call has to come
    // first.
    HRESULT DecompressPath(BSTR szPathName) override {
        return run([&] {
            package_.setDestination(com::inText(szPathName));
            return Outcome{};
        });
    }
    HRESULT Decompress(SHORT Mode) override {
        return run([&] { return package_.decompress(Mode); });
    }
    HRESULT SelectFileName(BSTR szSelectFileName) override {
        return run([&] {
            package_.select(com::inText(szSelectFileName));
            return Outcome{};
        });
    }
    HRESULT Close() override {
        return run([&] { return package_.close(); });
    }
    HRESULT DeleteSkinFolder(BSTR szPathName) override {
        return run([&] { return package_.deleteFolder(com::inText(szPathName)); });
    }

  private:
    // Shared path of the interface methods: takes the object lock, runs the body and turns its
    // Outcome into the COM answer. The lock lasts until the body's result has been dealt with, so
    // two callers cannot interleave on package_.
    template <class F>
    HRESULT run(F&& body) {
        return com::comBoundary([&]() -> HRESULT {
            auto lock = lockObject();
            Outcome outcome = body();
            // S_FALSE is a success code, so it passes through unchanged; a failure such as E_FAIL
            // goes through error(), which gets the outcome's description along with the code.
            if (FAILED(outcome.hr))
                return error(outcome.description, IID_IThemeKitObject, outcome.hr);
            return outcome.hr;
        });
    }

    // Touched only inside run(), under the object lock.
    SkinPackage package_;
};

}  // namespace talmo::skins

TALMO_COM_MODULE(talmo::com::classEntry<talmo::skins::CThemeKitObject>())
