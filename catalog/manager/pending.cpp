// The members whose Parts are not built yet: they answer E_NOTIMPL and do nothing.
#include "content_manager.h"

namespace talmo::catalog {

// Gives a group of slideshow and media asset methods bodies that ignore their arguments and touch
// no state, so a caller gets a clear refusal.
HRESULT CPCContentMgr6::createSlideshowFromRecordset(VARIANT, BSTR, LONG) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::parseXML(BSTR, LONG, VARIANT*) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::attachMediaAsset(BSTR, LONG, VARIANT) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::deleteMediaAssets(VARIANT) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::appendMediaAssets(VARIANT, LONG, BSTR, LONG) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::updateAssetAttributes(VARIANT, LONG, BSTR) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::getSlideshowRecordset(VARIANT*) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::appendMediaAssetsFromSlideshow(VARIANT, BSTR, LONG) {
    return E_NOTIMPL;
}

HRESULT CPCContentMgr6::createEmptySlideshow(BSTR, LONG) {
    return E_NOTIMPL;
}

// The out pointer is neither checked nor written, so a caller must look at the result before it
// reads its variable.
HRESULT CPCContentMgr6::getSlideShowIDFromPath(BSTR, LONG, LONG*) {
    return E_NOTIMPL;
}

}  // namespace talmo::catalog
