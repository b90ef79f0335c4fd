// Creating the tag server of a file, as the content manager, the device managers and the media
// device service provider do.
#pragma once

#include <string_view>

#include "common/registry_utils.h"
#include "win/objbase.h"

// The tag server registered for the file's extension (Plugins\MetaDataRW\<extension> below the
// settings root): its ProgID through CLSIDFromProgID, created in process and asked for the
// interface that the registration's IID names (the server's default interface). S_OK with *ppv
// (and *iid when given); REGDB_E_CLASSNOTREG when nothing is registered for the extension; else
// the HRESULT of the call that failed (an empty or malformed IID text fails IIDFromString).
HRESULT createTagServer(PCRegistryUtils& settings, std::u16string_view filePath, void** ppv,
                        IID* iid = nullptr);
