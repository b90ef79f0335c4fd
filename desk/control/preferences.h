// The preferences object (PCPreferences6_CE001): the user's media-manager preferences below the
// component root, one property per value, and generic registry access by full key name.
//
// Every property goes to the registry on each call. The generic writers reach only the component
// root of the current user; the locker password lives in memory only.
#pragma once

#include <string>

#include "desk/desk_api.h"
#include "desk_settings.h"
#include "file_types.h"

namespace talmo::desk {

// The program file that registered commands and icons name, in the program folder (AppDir).
inline constexpr const char16_t* kProgramFile = u"tHub";

class CPCPreferences : public com::ObjectRoot<CPCPreferences>,
                       public com::CoClass<CPCPreferences, CLSID_PCPreferences6_CE001>,
                       public com::SupportErrorInfoImpl<IPCPreferences6_CE001>,
                       public com::ConnectionPointContainerImpl,
                       public com::DispatchImpl<IPCPreferences6_CE001> {
  public:
    using Interfaces =
        com::Interfaces<IPCPreferences6_CE001, com::As<IDispatch, IPCPreferences6_CE001>,
                        ISupportErrorInfo, IConnectionPointContainer>;

    // A user with a type reclaimed gets every available type reclaimed again.
    HRESULT FinalConstruct();

    HRESULT get_autoCDPlay(BSTR* pVal) override;
    HRESULT put_autoCDPlay(BSTR value) override;
    HRESULT get_availableReclaimFileTypes(BSTR* pVal) override;
    HRESULT reclaimFileTypes(BSTR fileTypes, LONG* bSuccess) override;
    HRESULT get_reclaimedFileTypes(BSTR* pVal) override;
    HRESULT revertFileTypes(BSTR fileTypes, LONG* bSuccess) override;
    HRESULT get_currentCDWDriveLetter(BSTR* pVal) override;
    HRESULT put_currentCDWDriveLetter(BSTR value) override;
    HRESULT get_availableCDRWDriveLetters(BSTR* pVal) override;
    HRESULT get_availableCDRWDriveNames(BSTR* pVal) override;
    HRESULT get_currentCDRWDriveName(BSTR* pVal) override;
    HRESULT get_currentAvailableCDRWWriteSpeeds(BSTR* pVal) override;
    HRESULT get_currentCDRWWriteSpeed(BSTR* pVal) override;
    HRESULT put_currentCDRWWriteSpeed(BSTR value) override;
    HRESULT get_CDRWWriteSpeedUnits(BSTR* pVal) override;
    HRESULT get_currentCDDriveAvailableWriteModes(BSTR* pVal) override;
    HRESULT get_currentCDDriveWriteMode(BSTR* pVal) override;
    HRESULT put_currentCDDriveWriteMode(BSTR value) override;
    HRESULT get_recordingLocation(BSTR* pVal) override;
    HRESULT put_recordingLocation(BSTR value) override;
    HRESULT get_currentEncoderBitrate(BSTR* pVal) override;
    HRESULT put_currentEncoderBitrate(BSTR value) override;
    HRESULT get_currentEncoderAvailableBitrates(BSTR* pVal) override;
    HRESULT get_currentEncoder(BSTR* pVal) override;
    HRESULT put_currentEncoder(BSTR value) override;
    HRESULT get_availableEncoders(BSTR* pVal) override;
    HRESULT get_LockboxProxyAuth(BSTR* pVal) override;
    HRESULT put_LockboxProxyAuth(BSTR value) override;
    HRESULT get_LockboxProxyPort(BSTR* pVal) override;
    HRESULT put_LockboxProxyPort(BSTR value) override;
    HRESULT get_LockboxProxyServer(BSTR* pVal) override;
    HRESULT put_LockboxProxyServer(BSTR value) override;
    HRESULT get_LockboxQuality(BSTR* pVal) override;
    HRESULT put_LockboxQuality(BSTR value) override;
    HRESULT get_LockboxEmailPasswd(BSTR* pVal) override;
    HRESULT put_LockboxEmailPasswd(BSTR value) override;
    HRESULT get_LockboxEmailID(BSTR* pVal) override;
    HRESULT put_LockboxEmailID(BSTR value) override;
    HRESULT setRegStringValue(BSTR regKey, BSTR regValueName, BSTR regValue) override;
    HRESULT getRegStringValue(BSTR regKey, BSTR regValueName, BSTR* regValue) override;
    HRESULT setRegLongValue(BSTR regKey, BSTR regValueName, LONG regValue) override;
    HRESULT getRegLongValue(BSTR regKey, BSTR regValueName, LONG* regValue) override;
    HRESULT getSubKeyNames(BSTR regKey, VARIANT* regSubKeys) override;
    HRESULT get_PCContentSyncDefaultDir(BSTR* pVal) override;
    HRESULT put_PCContentSyncDefaultDir(BSTR value) override;
    HRESULT get_PortableContentSyncDefaultDir(BSTR* pVal) override;
    HRESULT put_PortableContentSyncDefaultDir(BSTR value) override;
    HRESULT get_EnableAutoContentSync(BSTR* pVal) override;
    HRESULT put_EnableAutoContentSync(BSTR value) override;
    HRESULT get_DownloadDefaultDir(BSTR* pVal) override;
    HRESULT put_DownloadDefaultDir(BSTR value) override;
    HRESULT browseForFolder(BSTR defPath, BSTR* retPath) override;
    HRESULT get_PCContentSlideShowDefaultDir(BSTR* pVal) override;
    HRESULT put_PCContentSlideShowDefaultDir(BSTR value) override;
    HRESULT isRegStringValue(BSTR regKey, BSTR regValueName, LONG* pVal) override;
    HRESULT delRegStringValue(BSTR regKey, BSTR regValueName, LONG* pVal) override;

    com::ConnectionPoint events{*this, DIID__IPCPreferencesEvents6_CE001};

  private:
    HRESULT getText(const std::u16string& key, const char16_t* name, BSTR* out);
    HRESULT putText(const std::u16string& key, const char16_t* name, BSTR value);
    // The values of the current CD writer's subkey.
    HRESULT getDriveText(const char16_t* name, BSTR* out);
    HRESULT putDriveText(const char16_t* name, BSTR value);
    // A value of the current encoder plug-in's key.
    HRESULT getPluginText(const char16_t* name, BSTR* out);
    // The key of the current encoder plug-in (below Plugins\Encode\<.format>).
    bool encoderPlugin(std::u16string& format, std::u16string& plugin);

    PreferencePaths general_{PreferencePaths::Kind::Plain, kProgramFile};
    PreferencePaths cdWriter_{PreferencePaths::Kind::CDWriter, kProgramFile};
    PreferencePaths encoder_{PreferencePaths::Kind::Encoder, kProgramFile};
    FileTypeRegistration fileTypes_{general_};
    bool passwordSet_ = false;
    std::u16string password_;
};

}  // namespace talmo::desk
